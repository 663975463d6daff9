/*
 * Produces configuration text of an exact size, whole or as Base64 pieces. A device's own head is
 * built at construction and followed by a cut of one cached body shared by the devices. The two
 * join without encoding the body again because the head, unless cut, ends on a 3-byte boundary:
 * Base64Reader gives out the head's encoding, a slice of the body's ready encoding, and the last
 * one or two bytes encoded apart. LineWrapper works independently of this and keeps its column
 * between calls.
 */
#include "configs.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "secrets.hpp"

namespace sim {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Pieces of the shared body handed out at once; large enough to keep the
// number of writes low, small enough for the wrapper's copies.
constexpr std::size_t kPiece = 256 * 1024;

// The common body's lines, deterministic by index.
void appendBodyLine(std::string& out, std::size_t index) {
  char line[256];
  int n = std::snprintf(line, sizeof line,
                        "    edit \"net-%07zu\"\n        set subnet 10.%zu.%zu.0 255.255.255.0\n"
                        "        set comment \"object %zu\"\n    next\n",
                        index, (index >> 8) & 255, index & 255, index);
  out.append(line, static_cast<std::size_t>(n));
}

std::shared_ptr<const CommonBody> buildCommonBody(std::size_t length) {
  auto body = std::make_shared<CommonBody>();
  body->text.reserve(length + 256);
  for (std::size_t i = 0; body->text.size() < length; ++i) appendBodyLine(body->text, i);
  body->text.resize(length);
  body->base64 = base64Encode(body->text);
  return body;
}

// The shared body, grown (rebuilt, at least doubling) when a longer one is
// needed; readers keep the version they started with.
std::shared_ptr<const CommonBody> commonBody(std::size_t atLeast) {
  static std::mutex mutex;
  static std::shared_ptr<const CommonBody> current = std::make_shared<CommonBody>();
  // The lock is held through a rebuild, so two callers cannot build at once; a replaced body lives
  // on through the pointers already returned.
  std::lock_guard lock(mutex);
  if (current->text.size() < atLeast) {
    std::size_t length = std::max(atLeast, 2 * current->text.size());
    // Rounded up to a multiple of 3 so that the cached Base64 carries no padding: a first request
    // for 100 bytes builds 102, encoded as 136 characters.
    current = buildCommonBody((length + 2) / 3 * 3);
  }
  return current;
}

// The device's own lines, padded with a comment line to a multiple of 3
// bytes so that the body's Base64 follows the head's without a seam.
// One device in three (by name) holds a certificate's private key as well.
bool holdsPrivateKey(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash % 3 == 0;
}

std::string headOf(std::string_view name, std::string_view platform, std::size_t size,
                   std::uint64_t seed) {
  char line[1024];
  std::snprintf(line, sizeof line,
                "#config-version=%.*s-7.0.12-FW-build0523-230919:opmode=0:vdom=1:user=admin\n"
                "#conf_file_ver=%zu\n#buildno=0523\n#global_vdom=1\n",
                static_cast<int>(platform.size()), platform.data(), size);
  std::string head = line;
  head += "config system global\n    set hostname \"";
  head += name;
  head += "\"\nend\n";
  head += deviceSecretSection(name, holdsPrivateKey(name), seed);
  std::size_t withPad = head.size() + 2;  // at least "#\n"
  // withPad already counts one '#' and the newline. A head of 101 bytes gives withPad 103, so
  // three '#' and the newline bring it to 105.
  head.append(1 + (3 - withPad % 3) % 3, '#');
  head += "\nconfig firewall address\n";
  // "config firewall address\n" is 24 bytes: the alignment holds.
  return head;
}

}  // namespace

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64Decode(std::string_view in) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* pos = std::char_traits<char>::find(kAlphabet, 64, c);
    if (pos == nullptr) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(pos - kAlphabet);
    bits += 6;
    // A byte is written as soon as 8 bits are there; fewer than 8 left at the end are dropped, so
    // "TQ" gives just "M".
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

void LineWrapper::append(std::string& out, std::string_view text) {
  // Width 0 must leave here: the loop below would take runs of length 0 and never finish.
  if (width_ == 0) {
    out += text;
    return;
  }
  while (!text.empty()) {
    // The break waits until another character follows. With width 4, "abcdef" gives "abcd", a
    // break and "ef"; a following "gh" fills the line without a break.
    if (column_ == width_) {
      out += lineBreak_;
      column_ = 0;
    }
    std::size_t run = std::min(width_ - column_, text.size());
    out += text.substr(0, run);
    column_ += run;
    text.remove_prefix(run);
  }
}

GeneratedConfig::GeneratedConfig(std::string_view name, std::string_view platform, std::size_t size,
                                 std::uint64_t seed)
    : head_(headOf(name, platform.empty() ? "VX-100F" : platform, size, seed)), size_(size) {
  if (head_.size() > size_) head_.resize(size_);
}

std::string GeneratedConfig::text() const {
  std::string out = head_;
  if (size_ > head_.size()) {
    std::size_t length = size_ - head_.size();
    out.append(commonBody(length)->text, 0, length);
  }
  return out;
}

GeneratedConfig::Base64Reader::Base64Reader(const GeneratedConfig& config)
    : head_(base64Encode(config.head_)) {
  // No body is needed: body_ stays null and bodyEnd_ 0, so next() goes from the head straight to
  // the end.
  if (config.size_ <= config.head_.size()) return;
  std::size_t length = config.size_ - config.head_.size();
  body_ = commonBody(length);
  // For 100 body bytes, 99 are aligned and give bodyEnd_ 132. The last byte is encoded apart with
  // its padding, since the cached Base64 may run on past the cut.
  std::size_t aligned = length / 3 * 3;
  bodyEnd_ = aligned / 3 * 4;
  tail_ = base64Encode(std::string_view(body_->text).substr(aligned, length - aligned));
}

// An empty view means the end, so a stage with nothing to give falls through instead of returning.
// The body stage repeats until offset_ reaches bodyEnd_: 300000 characters go out as 262144 and
// 37856.
std::string_view GeneratedConfig::Base64Reader::next() {
  switch (stage_) {
    case Stage::Head:
      stage_ = Stage::Body;
      if (!head_.empty()) return head_;
      [[fallthrough]];
    case Stage::Body:
      if (offset_ < bodyEnd_) {
        std::size_t n = std::min(kPiece, bodyEnd_ - offset_);
        std::string_view piece = std::string_view(body_->base64).substr(offset_, n);
        offset_ += n;
        return piece;
      }
      stage_ = Stage::Tail;
      [[fallthrough]];
    case Stage::Tail:
      stage_ = Stage::Done;
      if (!tail_.empty()) return tail_;
      [[fallthrough]];
    case Stage::Done:
      break;
  }
  return {};
}

}  // namespace sim
