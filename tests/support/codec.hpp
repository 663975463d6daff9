// Base64 and SHA-1 of whole texts, for building fixtures and checking
// results. The encoder is the tests' own (the product only decodes); the
// decoder and the digest are the product's stream forms given one piece.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/sha1.hpp"

namespace testing_support {

inline std::string base64Encode(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t rest = bytes.size() - i;
    std::uint32_t bits = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest > 1) bits |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    if (rest > 2) bits |= std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += rest > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
    out += rest > 2 ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

struct Base64Decoded {
  std::string bytes;  // those of the groups before a fault
  std::optional<util::Base64Fault> fault;
};

inline Base64Decoded base64Decode(std::string_view text) {
  util::Base64StreamDecoder decoder;
  Base64Decoded decoded;
  decoder.feed(text, decoded.bytes);
  decoded.fault = decoder.finish();
  return decoded;
}

// Fails only when the crypto library cannot compute SHA-1 at all.
inline util::Result<std::string> sha1Hex(std::string_view bytes) {
  util::Sha1Stream stream;
  stream.update(bytes);
  return stream.hexDigest();
}

}  // namespace testing_support
