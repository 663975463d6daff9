#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include "util/base64_wide.hpp"

namespace util {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// The three bytes of a complete group of four 6-bit values.
char* writeGroup(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, char* out) {
  const std::uint32_t bits = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                             (std::uint32_t{c} << 6) | std::uint32_t{d};
  out[0] = static_cast<char>(bits >> 16);
  out[1] = static_cast<char>(bits >> 8);
  out[2] = static_cast<char>(bits);
  return out + 3;
}

}  // namespace

std::string Base64Fault::text() const {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

void Base64StreamDecoder::failAt(std::size_t offset) {
  phase_ = Phase::Failed;
  faultAt_ = offset;
}

// One character, following the whole-text decoder: a group is written only
// once complete (or ended by its padding), line breaks are skipped anywhere,
// and padding must be the end of the text.
char* Base64StreamDecoder::feedOne(char c, char* out) {
  const std::size_t at = position_++;
  if (isLineBreak(c)) return out;
  switch (phase_) {
    case Phase::Failed:
      return out;
    case Phase::AfterPad:
      failAt(at);  // something follows the padding; the padded group stays
      return out;
    case Phase::SecondPad:
      if (c != kPad) {
        failAt(at - 1);
        return out;
      }
      *out++ = static_cast<char>((group_[0] << 2) | (group_[1] >> 4));
      phase_ = Phase::AfterPad;
      return out;
    case Phase::Data:
      break;
  }
  const std::uint8_t value = kDecode[static_cast<unsigned char>(c)];
  if (value != kInvalid) {
    group_[filled_++] = value;
    if (filled_ == 4) {
      out = writeGroup(group_[0], group_[1], group_[2], group_[3], out);
      filled_ = 0;
    }
    return out;
  }
  if (c != kPad || filled_ < 2) {
    failAt(at);
    return out;
  }
  if (filled_ == 2) {
    phase_ = Phase::SecondPad;
    return out;
  }
  const std::uint32_t bits = (std::uint32_t{group_[0]} << 18) | (std::uint32_t{group_[1]} << 12) |
                             (std::uint32_t{group_[2]} << 6);
  *out++ = static_cast<char>(bits >> 16);
  *out++ = static_cast<char>(bits >> 8);
  phase_ = Phase::AfterPad;
  return out;
}

// Decodes straight into `out`'s spare room: no per-group append, which is
// where the time of a large configuration went.
void Base64StreamDecoder::feed(std::string_view piece, std::string& out) {
  if (phase_ == Phase::Failed) {
    position_ += piece.size();
    return;
  }
  // Each four characters (with up to three held from the last piece) give
  // at most three bytes.
  const std::size_t held = out.size();
  // The room is written by the decoder, not filled with zeros first.
  out.resize_and_overwrite(held + (piece.size() + 4) / 4 * 3, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(decodeInto(piece, data + held) - data);
  });
}

// Whole groups of alphabet characters from data[i] on, as many as there
// are; i moves past them. Only between groups, before any padding.
char* Base64StreamDecoder::decodeGroups(const char* data, std::size_t len, std::size_t& i,
                                        char* out) {
  const std::size_t first = i;
  if (wide_) {
    const std::size_t used = base64_wide::decode(data + i, len - i, out);
    i += used;
    out += used / 4 * 3;
  }
  while (len - i >= 4) {
    const std::uint8_t a = kDecode[static_cast<unsigned char>(data[i])];
    const std::uint8_t b = kDecode[static_cast<unsigned char>(data[i + 1])];
    const std::uint8_t c = kDecode[static_cast<unsigned char>(data[i + 2])];
    const std::uint8_t d = kDecode[static_cast<unsigned char>(data[i + 3])];
    if ((a | b | c | d) >= 64) break;
    out = writeGroup(a, b, c, d, out);
    i += 4;
  }
  position_ += i - first;
  return out;
}

char* Base64StreamDecoder::decodeInto(std::string_view piece, char* out) {
  const char* data = piece.data();
  const std::size_t len = piece.size();
  std::size_t i = 0;
  while (i < len) {
    if (phase_ == Phase::Failed) {
      position_ += len - i;
      return out;
    }
    // Fast path between groups: four alphabet characters in a row.
    if (phase_ == Phase::Data && filled_ == 0) {
      out = decodeGroups(data, len, i, out);
      if (i == len) return out;
    }
    out = feedOne(data[i++], out);
  }
  return out;
}

std::size_t Base64StreamDecoder::feedRun(std::string_view piece, std::string& out) {
  if (phase_ != Phase::Data) return 0;
  const auto inAlphabet = [&](std::size_t at) {
    return at < piece.size() && kDecode[static_cast<unsigned char>(piece[at])] != kInvalid;
  };
  std::size_t used = 0;
  const std::size_t held = out.size();
  out.resize_and_overwrite(held + (piece.size() + 4) / 4 * 3, [&](char* data, std::size_t) {
    char* end = data + held;
    // The group begun earlier, then whole groups, then the start of the next.
    while (filled_ != 0 && inAlphabet(used)) end = feedOne(piece[used++], end);
    if (filled_ == 0) end = decodeGroups(piece.data(), piece.size(), used, end);
    while (inAlphabet(used)) end = feedOne(piece[used++], end);
    return static_cast<std::size_t>(end - data);
  });
  return used;
}

std::optional<Base64Fault> Base64StreamDecoder::finish() const {
  switch (phase_) {
    case Phase::Failed:
      return Base64Fault{faultAt_};
    case Phase::SecondPad:
      return Base64Fault{position_};
    case Phase::AfterPad:
      return std::nullopt;
    case Phase::Data:
      break;
  }
  // A group cut short without its padding.
  if (filled_ == 0) return std::nullopt;
  return Base64Fault{position_ - filled_};
}

}  // namespace util
