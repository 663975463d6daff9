// The history's trees read from the repository: HEAD's folders are read as
// the tree objects' own bytes, so a damaged or hand-made tree must be
// refused, never read past its end; a tree that is accepted must give its
// entries back as they were, in git's order, and be written again unchanged
// when nothing replaces an entry.
#include <cstdlib>
#include <string>

#include "fuzz/support.hpp"
#include "orvanelib/archive/backup_git_parts.hpp"

using orvcli::gitparts::compareEntries;
using orvcli::gitparts::mergeEntries;
using orvcli::gitparts::TreeEntries;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(fuzzing::asText(data, size));
  auto parsed = TreeEntries::parse(bytes);
  if (!parsed) return 0;
  const TreeEntries& tree = *parsed;
  std::string joined;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const TreeEntries::Entry entry = tree.at(i);
    joined.append(entry.bytes());
    if (i > 0) {
      const TreeEntries::Entry before = tree.at(i - 1);
      if (compareEntries(before.name, before.tree(), entry.name, entry.tree()) >= 0) std::abort();
    }
    const auto found = tree.find(entry.name);
    if (!found || found->name != entry.name || found->id != entry.id) std::abort();
  }
  if (joined != bytes) std::abort();
  std::string written;
  const std::uint64_t total =
      mergeEntries(&tree, {}, [&](std::string_view piece) { written.append(piece); });
  if (written != bytes || total != bytes.size()) std::abort();
  return 0;
}
