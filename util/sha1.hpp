// SHA-1 digest (FIPS 180-4) of a byte sequence, as 40 lowercase hexadecimal
// digits. Used to fingerprint stored files, not for security.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

// The digest of bytes given piece by piece.
class Sha1Stream {
 public:
  Sha1Stream();
  ~Sha1Stream();
  Sha1Stream(const Sha1Stream&) = delete;
  Sha1Stream& operator=(const Sha1Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; the stream starts over afterwards.
  Result<std::string> hexDigest();

 private:
  struct State;
  State* state_;
};

}  // namespace util
