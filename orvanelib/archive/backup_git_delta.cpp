// Deltas in git's pack format: a target told as copies from a base and
// inserted bytes. The base is indexed once by the hash of each aligned
// block; the target is scanned with a rolling hash of the same width, and
// each block found is grown both ways as far as the bytes agree.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "orvanelib/archive/backup_git_parts.hpp"

namespace orvcli::gitparts {

namespace {

constexpr std::size_t kBlock = 16;
constexpr std::uint32_t kMultiplier = 0x01000193;
constexpr std::uint32_t kNone = UINT32_MAX;
constexpr std::size_t kMaxInsert = 127;     // bytes one insert instruction carries
constexpr std::size_t kMaxCopy = 0xFFFFFF;  // bytes one copy instruction carries

// kMultiplier to the power kBlock - 1: the weight of a block's first byte.
constexpr std::uint32_t leadWeight() {
  std::uint32_t weight = 1;
  for (std::size_t i = 1; i < kBlock; ++i) weight *= kMultiplier;
  return weight;
}

std::uint32_t blockHash(const unsigned char* bytes) {
  std::uint32_t hash = 0;
  for (std::size_t i = 0; i < kBlock; ++i) hash = hash * kMultiplier + bytes[i];
  return hash;
}

void appendSize(std::string& out, std::uint64_t size) {
  do {
    unsigned char byte = size & 0x7F;
    size >>= 7;
    if (size != 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (size != 0);
}

void appendInsert(std::string& out, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const std::size_t n = size < kMaxInsert ? size : kMaxInsert;
    out += static_cast<char>(n);
    out.append(reinterpret_cast<const char*>(bytes), n);
    bytes += n;
    size -= n;
  }
}

void appendCopy(std::string& out, std::uint32_t offset, std::size_t size) {
  while (size > 0) {
    const std::size_t n = size < kMaxCopy ? size : kMaxCopy;
    unsigned char command = 0x80;
    char fields[7];
    std::size_t used = 0;
    for (int i = 0; i < 4; ++i) {
      if (const unsigned char byte = (offset >> (8 * i)) & 0xFF; byte != 0) {
        command |= static_cast<unsigned char>(1U << i);
        fields[used++] = static_cast<char>(byte);
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (const unsigned char byte = (n >> (8 * i)) & 0xFF; byte != 0) {
        command |= static_cast<unsigned char>(0x10U << i);
        fields[used++] = static_cast<char>(byte);
      }
    }
    out += static_cast<char>(command);
    out.append(fields, used);
    offset += static_cast<std::uint32_t>(n);
    size -= n;
  }
}

// How many of the first `limit` bytes of `a` and `b` agree, eight at a time.
std::size_t sameLength(const unsigned char* a, const unsigned char* b, std::size_t limit) {
  std::size_t n = 0;
  while (n + 8 <= limit) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) break;
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

DeltaBase::DeltaBase(std::string bytes) : bytes_(std::move(bytes)) {
  const std::size_t blocks = bytes_.size() / kBlock;
  if (blocks == 0 || bytes_.size() > UINT32_MAX) return;
  std::size_t slots = 1;
  shift_ = 32;
  while (slots < 2 * blocks) {
    slots <<= 1;
    --shift_;
  }
  slots_.assign(slots, kNone);
  const auto* base = reinterpret_cast<const unsigned char*>(bytes_.data());
  // Later blocks first, so that the earliest of equal blocks is kept.
  for (std::size_t block = blocks; block-- > 0;) {
    slots_[slotOf(blockHash(base + block * kBlock))] = static_cast<std::uint32_t>(block * kBlock);
  }
}

std::size_t DeltaBase::slotOf(std::uint32_t hash) const {
  return shift_ >= 32 ? 0 : (hash * 0x9E3779B1U) >> shift_;
}

std::string DeltaBase::deltaOf(std::string_view target, std::size_t limit) const {
  std::string out;
  appendSize(out, bytes_.size());
  appendSize(out, target.size());
  const auto* base = reinterpret_cast<const unsigned char*>(bytes_.data());
  const auto* bytes = reinterpret_cast<const unsigned char*>(target.data());
  const std::size_t size = target.size();
  std::size_t pending = 0;  // the first byte not yet told
  std::size_t at = 0;
  std::uint32_t hash = size >= kBlock && !slots_.empty() ? blockHash(bytes) : 0;
  while (!slots_.empty() && at + kBlock <= size) {
    const std::uint32_t found = slots_[slotOf(hash)];
    if (found != kNone && std::memcmp(base + found, bytes + at, kBlock) == 0) {
      std::size_t from = found;
      std::size_t start = at;
      while (start > pending && from > 0 && base[from - 1] == bytes[start - 1]) {
        --start;
        --from;
      }
      std::size_t length = at + kBlock - start;
      length += sameLength(base + from + length, bytes + start + length,
                           std::min(size - start, bytes_.size() - from) - length);
      appendInsert(out, bytes + pending, start - pending);
      appendCopy(out, static_cast<std::uint32_t>(from), length);
      at = pending = start + length;
      if (out.size() > limit) return {};
      if (at + kBlock <= size) hash = blockHash(bytes + at);
      continue;
    }
    if (at + kBlock < size) {
      hash = (hash - bytes[at] * leadWeight()) * kMultiplier + bytes[at + kBlock];
    }
    ++at;
  }
  appendInsert(out, bytes + pending, size - pending);
  if (out.size() > limit) return {};
  return out;
}

}  // namespace orvcli::gitparts
