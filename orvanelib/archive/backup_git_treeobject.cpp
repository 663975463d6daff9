// Trees as git stores them, read and written without libgit2's parsed
// objects and tree builder: a folder of a fleet's devices holds tens of
// thousands of entries, which libgit2 keeps as one allocation each.
#include <algorithm>
#include <cstring>
#include <limits>

#include "orvanelib/archive/backup_git_parts.hpp"

namespace orvcli::gitparts {

namespace {

// Written without a leading zero, as git does: "040000" would give the same tree another hash.
constexpr std::string_view kTreeMode = "40000";
constexpr std::string_view kBlobMode = "100644";

bool validMode(std::string_view mode) {
  return !mode.empty() && mode.size() <= 6 &&
         std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; });
}

}  // namespace

// Git's order for the entries of a tree: bytes compared as unsigned, a folder as if its name ended
// in '/'. The file "a" against "a-b" compares 0 with 45 and gives -1; the folder "a" compares 47
// with 45 and gives 1. The result is 0 only for the same name and kind, as names hold neither '/'
// nor a zero byte.
int compareEntries(std::string_view a, bool aTree, std::string_view b, bool bTree) {
  const std::size_t common = std::min(a.size(), b.size());
  if (int c = std::memcmp(a.data(), b.data(), common); c != 0) return c < 0 ? -1 : 1;
  const auto next = [common](std::string_view name, bool tree) -> unsigned char {
    return name.size() > common ? static_cast<unsigned char>(name[common]) : tree ? '/' : '\0';
  };
  const unsigned char ca = next(a, aTree);
  const unsigned char cb = next(b, bTree);
  return ca < cb ? -1 : ca > cb ? 1 : 0;
}

util::Result<TreeEntries> TreeEntries::parse(std::string bytes) {
  // `starts_` keeps 32-bit offsets into the bytes.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return util::fail("tree too big");
  TreeEntries entries;
  entries.bytes_ = std::move(bytes);
  const std::string& text = entries.bytes_;
  std::optional<Entry> last;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = text.find(' ', at);
    const std::size_t zero = space == std::string::npos ? space : text.find('\0', space + 1);
    // Testing `zero` first keeps the subtraction from wrapping. An entry is the mode, a space, the
    // name, a zero byte and the 20 raw bytes of the id.
    if (zero == std::string::npos || text.size() - zero - 1 < GIT_OID_RAWSZ) {
      return util::fail("an entry of the tree is cut short");
    }
    const std::string_view view(text);
    const std::string_view mode = view.substr(at, space - at);
    const std::string_view name = view.substr(space + 1, zero - space - 1);
    if (!validMode(mode) || name.empty() || name.find('/') != std::string_view::npos) {
      return util::fail("the tree holds an entry git would not write");
    }
    const Entry entry{mode, name, reinterpret_cast<const unsigned char*>(text.data() + zero + 1)};
    // Equal names are tested apart because compareEntries puts the file "a" before the folder "a"
    // and would accept the pair. This sees neighbours only; the loop at the end finds pairs with
    // entries between them.
    if (last &&
        (last->name == name || compareEntries(last->name, last->tree(), name, entry.tree()) >= 0)) {
      return util::fail("the tree's entries are out of git's order");
    }
    last = entry;
    entries.starts_.push_back(static_cast<std::uint32_t>(at));
    // "100644 a" has its zero byte at 8, so the next entry starts at 8 + 1 + 20 = 29.
    at = zero + 1 + GIT_OID_RAWSZ;
  }
  entries.starts_.shrink_to_fit();
  // A file and a folder of one name are in order ("a" < "a-b" < "a/") yet
  // name one entry twice: the file sorts first, so a folder's look-up finds it.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry entry = entries.at(i);
    if (!entry.tree()) continue;
    if (auto found = entries.find(entry.name); found && !found->tree()) {
      return util::fail("the tree holds an entry git would not write");
    }
  }
  return entries;
}

util::Result<TreeEntries> TreeEntries::read(git_odb* odb, const git_oid& id) {
  git_odb_object* raw = nullptr;
  if (int rc = git_odb_read(&raw, odb, &id); rc < 0) {
    return std::unexpected(gitFailure("cannot read the tree " + oidText(id), rc));
  }
  GitPtr<git_odb_object, git_odb_object_free> object(raw);
  if (git_odb_object_type(object.get()) != GIT_OBJECT_TREE) {
    return util::errorf("%s is not a tree", oidText(id));
  }
  std::string bytes(static_cast<const char*>(git_odb_object_data(object.get())),
                    git_odb_object_size(object.get()));
  // The bytes are copied by now; libgit2's object is let go before the parse, so that a large tree
  // is not held twice.
  object.reset();
  auto parsed = parse(std::move(bytes));
  if (!parsed) return util::errorf("the tree %s: %s", oidText(id), parsed.error());
  return parsed;
}

// Needs `i` below size() and does no checks of its own: parse() has found the space and the zero
// byte of each entry. The views point into `bytes_` and last no longer than it does.
TreeEntries::Entry TreeEntries::at(std::size_t i) const {
  const char* start = bytes_.data() + starts_[i];
  const char* space = static_cast<const char*>(std::memchr(start, ' ', bytes_.size() - starts_[i]));
  const char* name = space + 1;
  const std::size_t length = std::strlen(name);
  return {std::string_view(start, static_cast<std::size_t>(space - start)),
          std::string_view(name, length),
          reinterpret_cast<const unsigned char*>(name + length + 1)};
}

std::optional<TreeEntries::Entry> TreeEntries::find(std::string_view name) const {
  // A file sorts as its name, a folder as its name and '/': two places to look.
  for (const bool tree : {false, true}) {
    // Binary search over [low, high), which relies on the order parse() enforces.
    std::size_t low = 0;
    std::size_t high = starts_.size();
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      const Entry entry = at(middle);
      const int c = compareEntries(entry.name, entry.tree(), name, tree);
      if (c == 0) return entry;
      if (c < 0) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
  }
  return std::nullopt;
}

// Merges two sorted lists: an update replaces the held entry equal to it, and the other held
// entries are passed on unchanged. With "a" and "c" held and updates "b" and "c", `each` gets the
// old a, the new b and the new c. The bytes it gets are good only during the call, as `made` is
// used again. Returns how many bytes were given.
std::uint64_t mergeEntries(const TreeEntries* head, std::span<const TreeUpdate> updates,
                           const std::function<void(std::string_view)>& each) {
  std::uint64_t total = 0;
  std::string made;
  const auto give = [&](std::string_view bytes) {
    total += bytes.size();
    each(bytes);
  };
  const auto giveUpdate = [&](const TreeUpdate& update) {
    made.assign(update.tree ? kTreeMode : kBlobMode);
    made += ' ';
    made += update.name;
    made += '\0';
    made.append(reinterpret_cast<const char*>(update.id.id), GIT_OID_RAWSZ);
    give(made);
  };
  const std::size_t held = head != nullptr ? head->size() : 0;
  std::size_t i = 0;
  for (const TreeUpdate& update : updates) {
    for (; i < held; ++i) {
      const TreeEntries::Entry entry = head->at(i);
      const int c = compareEntries(entry.name, entry.tree(), update.name, update.tree);
      // The held entry sorts after this update: `i` stays, and the entry is compared with the next
      // one.
      if (c > 0) break;
      if (c < 0) give(entry.bytes());
      if (c == 0) {
        ++i;  // replaced
        break;
      }
    }
    giveUpdate(update);
  }
  for (; i < held; ++i) give(head->at(i).bytes());
  return total;
}

util::Result<git_oid> writeTree(git_odb* odb, const TreeEntries* head,
                                std::span<const TreeUpdate> updates) {
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const TreeUpdate& update = updates[i];
    if (i > 0 &&
        compareEntries(updates[i - 1].name, updates[i - 1].tree, update.name, update.tree) >= 0) {
      return util::fail("the tree's new entries are out of git's order");
    }
    // A file never replaces a folder, nor a folder a file: the tree would
    // hold the name twice.
    if (head == nullptr) continue;
    if (auto held = head->find(update.name); held && held->tree() != update.tree) {
      return util::errorf("the tree holds %s as a %s", update.name,
                          held->tree() ? "folder" : "file");
    }
  }
  // A first pass only counts: git puts an object's size before its content, so the stream must
  // know it when it is opened. Both passes have to give the same bytes.
  const std::uint64_t size = mergeEntries(head, updates, [](std::string_view) {});
  git_odb_stream* raw = nullptr;
  if (int rc = git_odb_open_wstream(&raw, odb, size, GIT_OBJECT_TREE); rc < 0) {
    return std::unexpected(gitFailure("cannot write a tree", rc));
  }
  GitPtr<git_odb_stream, git_odb_stream_free> stream(raw);
  // Handed on in pieces: a fleet's folder is megabytes of entries.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece;
  int rc = 0;
  mergeEntries(head, updates, [&](std::string_view bytes) {
    piece.append(bytes);
    // `each` cannot stop the merge, so after a failed write `rc` keeps that first error and
    // nothing more is sent.
    if (piece.size() >= kPiece && rc == 0) {
      rc = git_odb_stream_write(stream.get(), piece.data(), piece.size());
      piece.clear();
    }
  });
  // What is left after the last full piece; an empty tree has nothing to send.
  if (rc == 0 && !piece.empty())
    rc = git_odb_stream_write(stream.get(), piece.data(), piece.size());
  git_oid id;
  if (rc == 0) rc = git_odb_stream_finalize_write(&id, stream.get());
  if (rc < 0) return std::unexpected(gitFailure("cannot write a tree", rc));
  return id;
}

}  // namespace orvcli::gitparts
