// UTF-8 decoding shared by every writer that has to look at characters
// (quoting, XML escapes, JSON escapes, column widths).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// The code point of the UTF-8 sequence starting at `pos` and its length in
// bytes; length 0 for an invalid sequence (bad lead or continuation byte,
// truncated, overlong, surrogate or beyond U+10FFFF).
inline std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(pos);
  if (c < 0x80) return {c, 1};
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || pos + len > s.size()) return {0, 0};
  char32_t r = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char cc = byte(pos + i);
    if ((cc & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (cc & 0x3F);
  }
  bool overlong = (len == 3 && r < 0x800) || (len == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

// The number of characters; each byte of an invalid sequence counts as one.
inline std::size_t codePointCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count) {
    std::size_t len = decodeRune(s, pos).second;
    pos += len == 0 ? 1 : len;
  }
  return count;
}

// `s` with each byte of an invalid sequence replaced by U+FFFD, as Go's JSON
// encoder writes it: for documents that must hold UTF-8 only.
inline std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t len = decodeRune(s, pos).second;
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(s.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

}  // namespace util
