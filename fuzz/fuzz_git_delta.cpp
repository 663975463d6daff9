// The history's deltas: a configuration from the server stored as a delta
// on an earlier one must come back byte for byte. A delta is applied here
// as git applies one (its format: the two sizes, then copies from the base
// and inserted bytes), and every copy must lie within the base.
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "fuzz/support.hpp"
#include "orvanelib/archive/backup_git_parts.hpp"

namespace {

std::optional<std::size_t> readSize(std::string_view delta, std::size_t& at) {
  std::size_t size = 0;
  for (int shift = 0; at < delta.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(delta[at++]);
    size |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return size;
  }
  return std::nullopt;
}

std::optional<std::string> applyDelta(std::string_view base, std::string_view delta) {
  std::size_t at = 0;
  const auto baseSize = readSize(delta, at);
  const auto resultSize = readSize(delta, at);
  if (!baseSize || !resultSize || *baseSize != base.size()) return std::nullopt;
  std::string result;
  while (at < delta.size()) {
    const auto command = static_cast<unsigned char>(delta[at++]);
    if ((command & 0x80) != 0) {
      std::size_t fields[2] = {0, 0};  // offset, size
      for (int bit = 0; bit < 7; ++bit) {
        if ((command & (1U << bit)) == 0) continue;
        if (at >= delta.size()) return std::nullopt;
        const int field = bit < 4 ? 0 : 1;
        const int shift = 8 * (bit < 4 ? bit : bit - 4);
        fields[field] |= static_cast<std::size_t>(static_cast<unsigned char>(delta[at++])) << shift;
      }
      const std::size_t size = fields[1] == 0 ? 0x10000 : fields[1];
      if (fields[0] > base.size() || size > base.size() - fields[0]) return std::nullopt;
      result.append(base.substr(fields[0], size));
    } else if (command != 0) {
      if (command > delta.size() - at) return std::nullopt;
      result.append(delta.substr(at, command));
      at += command;
    } else {
      return std::nullopt;  // reserved
    }
  }
  if (result.size() != *resultSize) return std::nullopt;
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input = fuzzing::asText(data + 2, size - 2);
  // The first two bytes split the rest into the base and the target; the
  // target may also repeat the base's bytes to make long copies likely.
  const std::size_t split = input.empty() ? 0 : (data[0] | data[1] << 8) % (input.size() + 1);
  const std::string base(input.substr(0, split));
  std::string target(input.substr(split));
  if ((data[0] & 1) != 0) target = base + target + base;
  const orvcli::gitparts::DeltaBase deltaBase(base);
  for (const std::size_t limit : {std::numeric_limits<std::size_t>::max(), target.size() / 2}) {
    const std::string delta = deltaBase.deltaOf(target, limit);
    if (delta.empty()) {
      if (limit == std::numeric_limits<std::size_t>::max()) std::abort();  // never refused
      continue;
    }
    if (delta.size() > limit) std::abort();
    const auto back = applyDelta(base, delta);
    if (!back || *back != target) std::abort();
  }
  return 0;
}
