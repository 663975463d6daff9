#include "util/base64.hpp"

#include <array>
#include <cstdint>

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

struct Quantum {
  std::size_t next;     // input position after the group
  std::size_t written;  // bytes written for the group
  std::optional<std::size_t> fault;
};

// Decodes one group starting at `si`, the careful way: line breaks are
// skipped, padding and the end of the input are handled. The whole group is
// read before anything is written, which keeps in-place decoding safe (the
// output position never passes the input position).
Quantum decodeQuantum(const char* src, std::size_t len, std::size_t si, char* dst) {
  std::uint8_t group[4] = {0, 0, 0, 0};
  std::size_t dlen = 4;
  std::optional<std::size_t> fault;
  for (std::size_t j = 0; j < 4; ++j) {
    if (si == len) {
      if (j == 0) return {si, 0, std::nullopt};
      // A group cut short without its padding.
      return {si, 0, si - j};
    }
    char in = src[si++];
    std::uint8_t value = kDecode[static_cast<unsigned char>(in)];
    if (value != kInvalid) {
      group[j] = value;
      continue;
    }
    if (isLineBreak(in)) {
      --j;
      continue;
    }
    if (in != kPad) return {si, 0, si - 1};
    // Padding ends the data.
    if (j < 2) return {si, 0, si - 1};
    if (j == 2) {
      // "==" is required here; the first "=" is consumed already.
      while (si < len && isLineBreak(src[si])) ++si;
      if (si == len) return {si, 0, len};
      if (src[si] != kPad) return {si, 0, si - 1};
      ++si;
    }
    while (si < len && isLineBreak(src[si])) ++si;
    if (si < len) fault = si;  // something follows the padding
    dlen = j;
    break;
  }
  std::uint32_t bits = (std::uint32_t{group[0]} << 18) | (std::uint32_t{group[1]} << 12) |
                       (std::uint32_t{group[2]} << 6) | std::uint32_t{group[3]};
  const char out[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                       static_cast<char>(bits)};
  for (std::size_t k = 0; k + 1 < dlen; ++k) dst[k] = out[k];
  return {si, dlen - 1, fault};
}

}  // namespace

std::string Base64Fault::text() const {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t bits = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += kAlphabet[(bits >> 6) & 63];
    out += kAlphabet[bits & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t bits = at(i) << 16;
    if (rest == 2) bits |= at(i + 1) << 8;
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += rest == 2 ? kAlphabet[(bits >> 6) & 63] : kPad;
    out += kPad;
  }
  return out;
}

std::optional<Base64Fault> base64DecodeInPlace(std::string& text) {
  char* data = text.data();
  const std::size_t len = text.size();
  std::size_t si = 0;
  std::size_t n = 0;
  std::optional<Base64Fault> fault;
  while (si < len) {
    // Fast path: four alphabet characters in a row.
    if (len - si >= 4) {
      std::uint8_t a = kDecode[static_cast<unsigned char>(data[si])];
      std::uint8_t b = kDecode[static_cast<unsigned char>(data[si + 1])];
      std::uint8_t c = kDecode[static_cast<unsigned char>(data[si + 2])];
      std::uint8_t d = kDecode[static_cast<unsigned char>(data[si + 3])];
      if ((a | b | c | d) < 64) {  // kInvalid has the high bits set
        std::uint32_t bits = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                             (std::uint32_t{c} << 6) | std::uint32_t{d};
        data[n] = static_cast<char>(bits >> 16);
        data[n + 1] = static_cast<char>(bits >> 8);
        data[n + 2] = static_cast<char>(bits);
        n += 3;
        si += 4;
        continue;
      }
    }
    Quantum q = decodeQuantum(data, len, si, data + n);
    si = q.next;
    n += q.written;
    if (q.fault) {
      fault = Base64Fault{*q.fault};
      break;
    }
  }
  text.resize(n);
  return fault;
}

Base64Decoded base64Decode(std::string_view text) {
  Base64Decoded result{std::string(text), std::nullopt};
  result.fault = base64DecodeInPlace(result.bytes);
  return result;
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
  const std::uint32_t bits =
      (std::uint32_t{group_[0]} << 18) | (std::uint32_t{group_[1]} << 12) | (std::uint32_t{group_[2]} << 6);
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
  out.resize(held + (piece.size() + 4) / 4 * 3);
  const char* end = decodeInto(piece, out.data() + held);
  out.resize(static_cast<std::size_t>(end - out.data()));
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
      const std::size_t first = i;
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
      if (i == len) return out;
    }
    out = feedOne(data[i++], out);
  }
  return out;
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
