// The night's pack: git's pack format (version 2) and its index (version
// 2), written as the blobs are staged. An object's entry is its type and
// size, then its zlib-compressed bytes; a delta's entry names its base by
// the distance back to the base's entry. The pack ends with the SHA-1 of
// all it holds, and its index lists the objects sorted by id.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "orvanelib/archive/backup_git_parts.hpp"
#include "util/gofmt.hpp"
#include "util/sha1.hpp"

namespace orvcli::gitparts {

namespace {

constexpr int kBlobType = 3;
constexpr int kOffsetDeltaType = 6;
constexpr std::size_t kHeaderSize = 12;
// Smaller blobs are stored whole: a delta would not be shorter.
constexpr std::size_t kSmallestDelta = 64;
// The fastest zlib level: most entries are deltas of a few hundred bytes,
// and the rest are read far more often than written.
constexpr int kCompression = Z_BEST_SPEED;
constexpr std::uint32_t kFree = UINT32_MAX;

}  // namespace

void appendBig32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

namespace {

// An entry's type and size: four bits of size beside the type, then seven
// per byte, each byte but the last with its top bit set.
void appendEntryHeader(std::string& out, int type, std::uint64_t size) {
  unsigned char byte = static_cast<unsigned char>((type << 4) | (size & 0x0F));
  size >>= 4;
  while (size != 0) {
    out += static_cast<char>(byte | 0x80);
    byte = size & 0x7F;
    size >>= 7;
  }
  out += static_cast<char>(byte);
}

// The distance back to a delta's base: seven bits per byte, most
// significant first, each byte but the last adding one to what it carries.
void appendDistance(std::string& out, std::uint64_t distance) {
  std::array<char, 10> bytes{};
  std::size_t at = bytes.size() - 1;
  bytes[at] = static_cast<char>(distance & 0x7F);
  while ((distance >>= 7) != 0) bytes[--at] = static_cast<char>(0x80 | (--distance & 0x7F));
  out.append(bytes.data() + at, bytes.size() - at);
}

}  // namespace

// Two zlib streams kept for the run: one with small tables for the deltas
// (most entries, a few hundred bytes each, which a stream made afresh would
// spend more time setting up than compressing), one for whole blobs.
struct NightPack::Compressor {
  static constexpr std::size_t kSmall = 4096;
  z_stream streams[2]{};
  bool ready[2] = {false, false};
  ~Compressor() {
    for (int i = 0; i < 2; ++i) {
      if (ready[i]) deflateEnd(&streams[i]);
    }
  }
  util::Result<void> append(std::string& out, std::string_view bytes) {
    const int which = bytes.size() <= kSmall ? 0 : 1;
    z_stream& stream = streams[which];
    if (!ready[which]) {
      if (deflateInit2(&stream, kCompression, Z_DEFLATED, 15, which == 0 ? 2 : 8,
                       Z_DEFAULT_STRATEGY) != Z_OK) {
        return util::fail("cannot compress it");
      }
      ready[which] = true;
    } else if (deflateReset(&stream) != Z_OK) {
      return util::fail("cannot compress it");
    }
    const std::size_t before = out.size();
    const uLong bound = deflateBound(&stream, static_cast<uLong>(bytes.size()));
    out.resize(before + bound);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(bound);
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
      out.resize(before);
      return util::fail("cannot compress it");
    }
    out.resize(before + (bound - stream.avail_out));
    return {};
  }
};

NightPack::NightPack() = default;
NightPack::~NightPack() { clear(); }

namespace {

std::size_t hashOf(const git_oid& id) {
  std::size_t hash = 0;
  std::memcpy(&hash, id.id, sizeof hash);
  return hash;
}

util::Result<void> writeAt(int fd, std::string_view bytes, off_t offset) {
  return util::writeAllAt(fd, bytes, static_cast<std::uint64_t>(offset));
}

// The SHA-1 of the first `size` bytes of the file, as 20 bytes.
util::Result<git_oid> sumOf(int fd, std::uint64_t size) {
  util::Sha1Stream digest;
  std::string chunk(std::size_t{1} << 20, '\0');
  for (std::uint64_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
    const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::errorf("cannot read the pack back: %s", std::strerror(errno));
    digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  auto hex = digest.hexDigest();
  git_oid sum;
  if (!hex || git_oid_fromstr(&sum, hex->c_str()) != 0) return util::fail("cannot sum the pack");
  return sum;
}

}  // namespace

util::Result<void> NightPack::start(const std::string& gitDir) {
  path_ = gitDir + util::goSprintf("zuvedur-pack-%d", ::getpid());
  packs_ = gitDir + "objects/pack/";
  if (::mkdir(packs_.c_str(), 0755) != 0 && errno != EEXIST) {
    return util::errorf("%s: %s", packs_, std::strerror(errno));
  }
  fd_ = util::FileDescriptor(
      ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0444));
  if (fd_.get() < 0) {
    const int cause = errno;
    path_.clear();
    return util::errorf("%s", std::strerror(cause));
  }
  std::string header = "PACK";
  appendBig32(header, 2);
  appendBig32(header, 0);  // the count, known at the end
  if (auto written = writeAt(fd_.get(), header, 0); !written) return written;
  size_ = kHeaderSize;
  return {};
}

bool NightPack::holds(const git_oid& id) const {
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hashOf(id) & mask; slots_[slot] != kFree; slot = (slot + 1) & mask) {
    if (git_oid_equal(&objects_[slots_[slot]].id, &id)) return true;
  }
  return false;
}

void NightPack::remember(std::size_t index) {
  if (2 * (index + 1) > slots_.size()) {
    // A power of two, at most half full.
    slots_.assign(std::bit_ceil(std::max<std::size_t>(64, 4 * (index + 1))), kFree);
    for (std::size_t i = 0; i < index; ++i) remember(i);
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hashOf(objects_[index].id) & mask;
  while (slots_[slot] != kFree) slot = (slot + 1) & mask;
  slots_[slot] = static_cast<std::uint32_t>(index);
}

util::Result<void> NightPack::write(const PackedObject& object, std::string_view entry) {
  if (auto written = writeAt(fd_.get(), entry, static_cast<off_t>(size_)); !written) {
    // The entry goes whole or not at all.
    (void)::ftruncate(fd_.get(), static_cast<off_t>(size_));
    return written;
  }
  size_ += entry.size();
  objects_.push_back(object);
  remember(objects_.size() - 1);
  return {};
}

util::Result<void> NightPack::add(const std::string& gitDir, const git_oid& id,
                                  std::string_view bytes, Kind kind) {
  if (holds(id)) return {};
  if (fd_.get() < 0) {
    if (auto started = start(gitDir); !started) return started;
  }
  PackedObject object{id, size_, 0};
  Base& base = bases_[kind];
  std::string delta;
  if (base.delta && bytes.size() >= kSmallestDelta)
    delta = base.delta->deltaOf(bytes, bytes.size() / 2);
  std::string entry;
  if (!delta.empty()) {
    appendEntryHeader(entry, kOffsetDeltaType, delta.size());
    appendDistance(entry, object.offset - base.offset);
  } else {
    appendEntryHeader(entry, kBlobType, bytes.size());
  }
  if (!compressor_) compressor_ = std::make_unique<Compressor>();
  if (auto packed = compressor_->append(entry, delta.empty() ? bytes : std::string_view(delta));
      !packed) {
    return packed;
  }
  object.crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(entry.data()), static_cast<uInt>(entry.size())));
  if (auto written = write(object, entry); !written) return written;
  if (delta.empty() && bytes.size() >= kSmallestDelta) {
    base.delta = std::make_unique<DeltaBase>(std::string(bytes));
    base.offset = object.offset;
  }
  return {};
}

// The index (version 2) of the pack whose SHA-1 is `packSum`.
util::Result<std::string> packIndex(const std::vector<PackedObject>& objects,
                                    const unsigned char* packSum) {
  std::vector<std::uint32_t> order(objects.size());
  std::iota(order.begin(), order.end(), 0U);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return git_oid_cmp(&objects[a].id, &objects[b].id) < 0;
  });
  std::string index = "\377tOc";
  appendBig32(index, 2);
  std::array<std::uint32_t, 256> fanout{};
  for (const PackedObject& object : objects) ++fanout[object.id.id[0]];
  std::partial_sum(fanout.begin(), fanout.end(), fanout.begin());
  for (std::uint32_t count : fanout) appendBig32(index, count);
  for (std::uint32_t i : order) {
    index.append(reinterpret_cast<const char*>(objects[i].id.id), GIT_OID_RAWSZ);
  }
  for (std::uint32_t i : order) appendBig32(index, objects[i].crc);
  std::string large;
  for (std::uint32_t i : order) {
    const std::uint64_t offset = objects[i].offset;
    if (offset < 0x80000000U) {
      appendBig32(index, static_cast<std::uint32_t>(offset));
      continue;
    }
    appendBig32(index, 0x80000000U | static_cast<std::uint32_t>(large.size() / 8));
    appendBig32(large, static_cast<std::uint32_t>(offset >> 32));
    appendBig32(large, static_cast<std::uint32_t>(offset));
  }
  index += large;
  index.append(reinterpret_cast<const char*>(packSum), GIT_OID_RAWSZ);
  util::Sha1Stream digest;
  digest.update(index);
  auto hex = digest.hexDigest();
  git_oid sum;
  if (!hex || git_oid_fromstr(&sum, hex->c_str()) != 0) return util::fail("cannot sum the index");
  index.append(reinterpret_cast<const char*>(sum.id), GIT_OID_RAWSZ);
  return index;
}

util::Result<std::string> installPack(util::FileDescriptor& pack, const std::string& path,
                                      std::uint64_t size, const std::vector<PackedObject>& objects,
                                      const std::string& packs) {
  std::string count;
  appendBig32(count, static_cast<std::uint32_t>(objects.size()));
  if (auto written = writeAt(pack.get(), count, 8); !written)
    return std::unexpected(written.error());
  auto sum = sumOf(pack.get(), size);
  if (!sum) return std::unexpected(sum.error());
  const std::string_view trailer(reinterpret_cast<const char*>(sum->id), GIT_OID_RAWSZ);
  if (auto written = writeAt(pack.get(), trailer, static_cast<off_t>(size)); !written) {
    return std::unexpected(written.error());
  }
  auto index = packIndex(objects, sum->id);
  if (!index) return std::unexpected(index.error());
  const std::string indexPath = path + ".idx";
  util::FileDescriptor indexFile(
      ::open(indexPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0444));
  if (indexFile.get() < 0) return util::errorf("%s: %s", indexPath, std::strerror(errno));
  if (auto written = util::writeAll(indexFile, *index); !written) {
    return std::unexpected(written.error());
  }
  // Both on disk before a commit can name what they hold.
  if (::fsync(pack.get()) != 0 || ::fsync(indexFile.get()) != 0) {
    return util::errorf("cannot flush the pack: %s", std::strerror(errno));
  }
  if (auto closed = indexFile.close(); !closed) return std::unexpected(closed.error());
  if (auto closed = pack.close(); !closed) return std::unexpected(closed.error());
  // The pack first: an index appears only beside a whole pack.
  const std::string name = packs + "pack-" + oidText(*sum);
  if (std::rename(path.c_str(), (name + ".pack").c_str()) != 0 ||
      std::rename(indexPath.c_str(), (name + ".idx").c_str()) != 0) {
    return util::errorf("cannot put the pack in %s: %s", packs, std::strerror(errno));
  }
  util::FileDescriptor folder(::open(packs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) {
    return util::errorf("cannot flush %s: %s", packs, std::strerror(errno));
  }
  return name;
}

util::Result<void> NightPack::finish(git_repository* repo) {
  if (objects_.empty()) return {};
  auto installed = installPack(fd_, path_, size_, objects_, packs_);
  if (!installed) return std::unexpected(installed.error());
  path_.clear();
  release();
  refreshObjects(repo);
  return {};
}

void NightPack::clear() {
  fd_ = util::FileDescriptor();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    ::unlink((path_ + ".idx").c_str());
    path_.clear();
  }
  release();
}

void NightPack::release() {
  // Given back, not only emptied: a fleet's list and its table would stay
  // held through the commit's tree and index.
  std::vector<PackedObject>().swap(objects_);
  std::vector<std::uint32_t>().swap(slots_);
  bases_[0] = {};
  bases_[1] = {};
  compressor_.reset();
}

}  // namespace orvcli::gitparts
