// Base64 in the standard alphabet with padding (RFC 4648 section 4).
//
// Decoding ignores line feeds and carriage returns anywhere in the input, so
// MIME-style wrapped text decodes like the unwrapped form. Trailing bits of
// the last group are not checked. On a fault the decoder keeps the bytes of
// every complete four-character group before the faulty group and reports
// the fault with the offset of the offending character in the original input
// (line breaks included), worded "illegal base64 data at input byte N".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

std::string base64Encode(std::string_view bytes);

struct Base64Fault {
  std::size_t offset;  // byte offset in the input
  std::string text() const;
};

// Decodes `text` into itself: on return `text` holds the decoded bytes (all
// of them, or those before the fault). Needs no second buffer, so a large
// payload is decoded without doubling its memory.
std::optional<Base64Fault> base64DecodeInPlace(std::string& text);

// Convenience form for small inputs: decoded bytes (possibly partial) and the
// fault, if any.
struct Base64Decoded {
  std::string bytes;
  std::optional<Base64Fault> fault;
};
Base64Decoded base64Decode(std::string_view text);

}  // namespace util
