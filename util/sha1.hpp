// SHA-1 digest (FIPS 180-4) of a byte sequence, as 40 lowercase hexadecimal
// digits. Used to fingerprint stored files, not for security.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

// Fails only when the crypto library cannot compute SHA-1 at all.
Result<std::string> sha1Hex(std::string_view bytes);

}  // namespace util
