// The wide step of the Base64 decoder: 32 characters at a time with AVX2 where
// the processor has it. Used by util::Base64StreamDecoder only.
#pragma once

#include <cstddef>

namespace util::base64_wide {

// Whether decode() does anything on this processor (checked once).
bool available();

// Decodes the whole blocks of 32 alphabet characters at the start of
// `in[0, size)`, 24 bytes per block written at `out`, and stops before the
// first block holding anything else (line breaks, padding, faults: the
// character-wise decoder takes it from there). Returns the characters
// used, a multiple of 32; 0 when available() is false. `out` must have
// room for size / 4 * 3 bytes: beyond the decoded ones, the bytes of that
// room may be overwritten.
std::size_t decode(const char* in, std::size_t size, char* out);

}  // namespace util::base64_wide
