// The packs of the git history merged when they pile up (one a night): the
// entries of each pack are copied as they are, since an entry's delta base
// is named by its distance back within its own pack, or by id; the merged
// pack's index is made from theirs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "orvanelib/archive/backup_git_parts.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/gofmt.hpp"

namespace orvcli::gitparts {

namespace {

// The signature, the version and the object count, four bytes each.
constexpr std::size_t kHeaderSize = 12;
// Length of an object id, and of each of the sums that close a pack and its index.
constexpr std::size_t kSumSize = GIT_OID_RAWSZ;

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The caller makes sure that at +
// 4 lies within bytes. Without the cast, a byte above 0x7F could be sign-extended and spoil the
// higher bits.
std::uint32_t big32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Offsets in objects count from the start of this pack's own file, and size is the whole file's,
// header and closing sum included.
struct SourcePack {
  std::string stem;  // objects/pack/pack-SUM
  std::uint64_t size = 0;
  std::vector<PackedObject> objects;
};

// A pack and its index (version 2) read, or why not.
util::Result<SourcePack> readPack(const std::string& stem) {
  SourcePack pack{stem, 0, {}};
  auto index = util::readFile(stem + ".idx");
  if (!index) return std::unexpected(index.error());
  const std::string& idx = *index;
  // The smallest index has 8 bytes of signature and version, 256 counts and two sums, 1072 bytes
  // in all; the size is tested first so that the reads at 4 and 1028 stay inside it.
  if (idx.size() < 8 + 1024 + 2 * kSumSize || idx.compare(0, 4, "\377tOc") != 0 ||
      big32(idx, 4) != 2) {
    return util::fail("not an index of version 2");
  }
  // The 256 counts are cumulative, so the last one is the number of objects.
  const std::size_t count = big32(idx, 8 + 255 * 4);
  // The tables follow one another, one row per object. With 3 objects the ids start at 1032, the
  // checksums at 1092, the offsets at 1104 and the large offsets at 1116.
  const std::size_t ids = 8 + 1024;
  const std::size_t crcs = ids + count * kSumSize;
  const std::size_t offsets = crcs + count * 4;
  const std::size_t large = offsets + count * 4;
  if (idx.size() < large + 2 * kSumSize) return util::fail("a short index");
  for (std::size_t i = 0; i < count; ++i) {
    PackedObject object{};
    std::memcpy(object.id.id, idx.data() + ids + i * kSumSize, kSumSize);
    object.crc = big32(idx, crcs + i * 4);
    const std::uint32_t offset = big32(idx, offsets + i * 4);
    object.offset = offset;
    // A set top bit makes the other 31 bits a row number in the table of 8-byte offsets:
    // 0x80000001 is read from large + 8. The row comes from the file, so it is checked against the
    // two closing sums before use.
    if ((offset & 0x80000000U) != 0) {
      const std::size_t at = large + (offset & 0x7FFFFFFFU) * 8;
      if (at + 8 > idx.size() - 2 * kSumSize) return util::fail("a short index");
      object.offset = (std::uint64_t{big32(idx, at)} << 32) | big32(idx, at + 4);
    }
    pack.objects.push_back(object);
  }
  auto file = util::openRegularFile(stem + ".pack");
  if (!file) return std::unexpected(file.error());
  std::string header(kHeaderSize, '\0');
  // The count in the pack must equal the one in the index, or the offsets taken from the index
  // could belong to another pack.
  if (::pread(file->file.get(), header.data(), kHeaderSize, 0) !=
          static_cast<ssize_t>(kHeaderSize) ||
      header.compare(0, 4, "PACK") != 0 || (big32(header, 4) != 2 && big32(header, 4) != 3) ||
      big32(header, 8) != count) {
    return util::fail("its header does not match its index");
  }
  pack.size = static_cast<std::uint64_t>(file->info.st_size);
  return pack;
}

// The packs to merge: each with its index; none marked to keep, nor one
// whose side files give its objects a meaning of their own (a cruft pack's
// times, a promisor's).
std::vector<std::string> packStems(const std::string& folder) {
  // A folder that cannot be opened gives an empty list, which mergePacks takes as nothing to do.
  std::vector<std::string> stems;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return stems;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with("pack-") || !name.ends_with(".pack")) continue;
    const std::string stem = folder + std::string(name.substr(0, name.size() - 5));
    const auto has = [&](const char* ending) {
      return ::access((stem + ending).c_str(), F_OK) == 0;
    };
    if (has(".idx") && !has(".keep") && !has(".mtimes") && !has(".promisor")) {
      stems.push_back(stem);
    }
  }
  ::closedir(dir);
  // readdir gives names in no set order; sorting makes the merged layout depend on the names
  // alone.
  std::sort(stems.begin(), stems.end());
  return stems;
}

// Appends the entries of `source` (all but its header and sum) to `target`.
util::Result<void> copyEntries(const SourcePack& source, int target, std::uint64_t at) {
  auto file = util::openForReading(source.stem + ".pack");
  if (!file) return std::unexpected(file.error());
  std::string chunk(std::size_t{1} << 20, '\0');
  // Stops short of the closing sum, which covers the old pack and has no place among the merged
  // entries.
  const std::uint64_t end = source.size - kSumSize;
  for (std::uint64_t from = kHeaderSize; from < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - from));
    const ssize_t n = ::pread(file->get(), chunk.data(), want, static_cast<off_t>(from));
    // A read of 0 means the file is shorter than its recorded size; going on would loop forever.
    if (n <= 0) return util::errorf("cannot read %s.pack", source.stem);
    // pwrite may take fewer bytes than asked, so the rest is offered again.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(target, chunk.data() + done, static_cast<std::size_t>(n - done),
                                 static_cast<off_t>(at));
      if (w <= 0) return util::errorf("%s", std::strerror(w < 0 ? errno : EIO));
      done += w;
      at += static_cast<std::uint64_t>(w);
    }
    from += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Lays out the new offsets first, then copies the entries to match, and returns the installed
// pack's path without its ending.
util::Result<std::string> merge(const std::string& gitDir, const std::vector<SourcePack>& sources) {
  std::vector<PackedObject> objects;
  std::uint64_t size = kHeaderSize;
  for (const SourcePack& source : sources) {
    for (PackedObject object : source.objects) {
      // Moves the offset from its own pack to the merged one. If the first pack has 1000 bytes,
      // its entries fill 968 and size becomes 980, so the second pack's entry at 12 lands at 980.
      object.offset = object.offset - kHeaderSize + size;
      objects.push_back(object);
    }
    size += source.size - kHeaderSize - kSumSize;
  }
  std::vector<PackedObject> sorted = objects;
  std::sort(sorted.begin(), sorted.end(), [](const PackedObject& a, const PackedObject& b) {
    return git_oid_cmp(&a.id, &b.id) < 0;
  });
  // Equal ids are neighbours after sorting. Entries are copied as one block per pack, so a
  // duplicate cannot be left out without moving those behind it.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (git_oid_equal(&sorted[i - 1].id, &sorted[i].id)) {
      return util::errorf("the object %s is in two packs", oidText(sorted[i].id));
    }
  }
  // NightPack::start uses this same name in this process, and the file is unlinked below, so a
  // night's pack must be finished or cleared before merging.
  const std::string path = gitDir + util::goSprintf("zuvedur-pack-%d", ::getpid());
  // Clears the unfinished pack and its index on every early return. It refers to path, which must
  // therefore be declared before it.
  struct Remove {
    const std::string& path;
    bool keep = false;
    ~Remove() {
      if (keep) return;
      ::unlink(path.c_str());
      ::unlink((path + ".idx").c_str());
    }
  } remove{path};
  ::unlink(path.c_str());
  // Opened for reading too, since installPack reads the file back to sum it. The read-only mode
  // does not affect this descriptor.
  util::FileDescriptor pack(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
  if (pack.get() < 0) return util::errorf("%s: %s", path, std::strerror(errno));
  std::string header = "PACK";
  appendBig32(header, 2);
  // A placeholder for the count, which installPack writes at byte 8.
  appendBig32(header, 0);
  if (::pwrite(pack.get(), header.data(), header.size(), 0) !=
      static_cast<ssize_t>(header.size())) {
    return util::errorf("%s: %s", path, std::strerror(errno));
  }
  std::uint64_t at = kHeaderSize;
  // Must visit the packs in the order used for the offsets above, with the same step, or the index
  // would point at the wrong bytes.
  for (const SourcePack& source : sources) {
    if (auto copied = copyEntries(source, pack.get(), at); !copied)
      return std::unexpected(copied.error());
    at += source.size - kHeaderSize - kSumSize;
  }
  auto installed = installPack(pack, path, size, objects, gitDir + "objects/pack/");
  if (installed) remove.keep = true;
  return installed;
}

}  // namespace

// A failure before the new pack is installed is logged and leaves the old packs in place. With a
// limit of 5, five packs stay and six are merged.
void mergePacks(git_repository* repo, const std::string& gitDir, std::size_t limit) {
  const std::string folder = gitDir + "objects/pack/";
  const std::vector<std::string> stems = packStems(folder);
  if (stems.size() <= limit) return;
  // An index over several packs (git's multi-pack-index) would name packs
  // that are gone: those packs are git's own to merge.
  if (::access((folder + "multi-pack-index").c_str(), F_OK) == 0) return;
  std::vector<SourcePack> sources;
  for (const std::string& stem : stems) {
    // One unreadable pack stops the whole merge, before anything is written.
    auto pack = readPack(stem);
    if (!pack) {
      orvlib::log().warning("Git: the packs of %s stay as they are: %s.pack: %s", gitDir, stem,
                            pack.error());
      return;
    }
    sources.push_back(std::move(*pack));
  }
  auto merged = merge(gitDir, sources);
  if (!merged) {
    orvlib::log().warning("Git: the packs of %s stay as they are: %s", gitDir, merged.error());
    return;
  }
  refreshObjects(repo);
  // The merged pack holds all they held: readers find it before they go.
  for (const SourcePack& source : sources) {
    // The merged pack can carry a source's own name: a lone version 2 pack, merged under a limit
    // of 0, comes out byte for byte the same, and deleting it would lose its objects. For the
    // others the index goes before the pack, so that no index is left without one.
    if (source.stem == *merged) continue;
    ::unlink((source.stem + ".idx").c_str());
    ::unlink((source.stem + ".pack").c_str());
    ::unlink((source.stem + ".rev").c_str());  // a reverse index git may have made
    ::unlink((source.stem + ".bitmap").c_str());
  }
  refreshObjects(repo);
  orvlib::log().info("Git: merged %d packs of %s into one", sources.size(), gitDir);
}

}  // namespace orvcli::gitparts
