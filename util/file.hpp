// Whole-file writes that no reader ever sees half done: the bytes go to a
// temporary file in the same directory, which is then renamed over the target.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/error.hpp"

namespace util {

// Writes `bytes` as the entire content of `path` with permission `mode`
// (reduced by the umask) for a new file; an existing file is replaced whole
// and gets `mode` too. On failure nothing is left behind and the target is
// unchanged; the error text is the cause (strerror form).
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// Reads a whole file byte for byte.
Result<std::string> readFile(const std::string& path);

}  // namespace util
