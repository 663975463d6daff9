/*
 * Stores a folder's names in one checksummed binary file and reads them back. A ListingWriter is
 * driven in the order open, begin, stem and ignored as they come, end, confirm; begin puts 0 where
 * the confirmation goes and confirm writes the final checksum over it. readListing goes from cheap
 * to costly: head, confirmation, stamp, then entries and checksum. The entries reach the callbacks
 * before the checksum is known, so their receiver must be ready to throw them away.
 */
#include "orvanelib/archive/folder_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvcli {

namespace {

// The format's name and version; then the confirmation (the body's checksum
// once confirmed, else 0), the body (the stamp, tagged entries, an end tag)
// and the body's checksum.
constexpr std::string_view kHead = "zuvedur names 1\n";
// The 16 is the length of kHead and must follow it; the 8 is the confirmation, so the body starts
// at byte 24.
constexpr std::uint64_t kBodyAt = 16 + 8;
constexpr std::size_t kPiece = 64 * 1024;
// Larger than any stem or name of a folder: damage, not data.
constexpr std::uint64_t kMaxText = 64 * 1024;
// Caps the buffer a damaged count can ask for: 2^24 times of 4 bytes are 64 MiB.
constexpr std::uint64_t kMaxTimes = 1ULL << 24;
constexpr char kStemTag = 'S';
constexpr char kIgnoredTag = 'I';
constexpr char kEndTag = 'E';

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h ^= word * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 31;
  return h * 0xbf58476d1ce4e5b9ULL;
}

// A checksum against damage, fed as the bytes come.
struct Sum {
  std::uint64_t h = 0x6a09e667f3bcc908ULL;
  std::uint64_t word = 0;
  unsigned fill = 0;
  std::uint64_t size = 0;
  void add(std::string_view bytes) {
    for (char c : bytes) {
      // The first byte goes lowest: "ab" leaves 0x6261. An unfinished word waits in word and fill
      // between calls, so the sum does not depend on how the bytes were cut into calls, which
      // differs between writer and reader.
      word |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * fill);
      if (++fill == 8) {
        h = mix(h, word);
        word = 0;
        fill = 0;
      }
    }
    size += bytes.size();
  }
  std::uint64_t value() const {
    // The size is mixed in because a text and the same text with a zero byte behind it can leave
    // the same word.
    const std::uint64_t v = mix(mix(h, word), size);
    return v == 0 ? 1 : v;  // 0 means "unconfirmed"
  }
};

// Lowest byte first whatever the machine's order: 258 in 4 bytes is 02 01 00 00. Higher bytes that
// do not fit are dropped.
void putNumber(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Undoes putNumber for up to 8 bytes. An empty view gives 0, so after a failed take the caller
// must look at bad, not at the number.
std::uint64_t number(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return value;
}

bool readAt(int fd, char* into, std::size_t size, std::uint64_t offset, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    const ssize_t n = ::pread(fd, into + *got, size - *got, static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

// The body read piece by piece, summed as it is taken.
class BodyReader {
 public:
  explicit BodyReader(int fd) : fd_(fd) {}
  bool bad = false;
  // The next `size` bytes (valid until the next call), or bad.
  std::string_view take(std::size_t size, bool summed = true) {
    if (bad) return {};
    if (data_.size() - at_ < size) refill(size);
    if (data_.size() - at_ < size) {
      bad = true;
      return {};
    }
    std::string_view out(data_.data() + at_, size);
    at_ += size;
    if (summed) sum.add(out);
    return out;
  }
  std::uint64_t takeNumber(int bytes) { return number(take(static_cast<std::size_t>(bytes))); }
  Sum sum;

 private:
  void refill(std::size_t size) {
    data_.erase(0, at_);
    at_ = 0;
    const std::size_t keep = data_.size();
    data_.resize(keep + std::max(size, kPiece));
    std::size_t got = 0;
    if (!readAt(fd_, data_.data() + keep, data_.size() - keep, offset_, &got)) bad = true;
    // offset_ counts the bytes read from the file and at_ those taken from data_, so offset_ runs
    // ahead by what still waits in data_.
    offset_ += got;
    data_.resize(keep + got);
  }
  int fd_;
  std::string data_;
  std::size_t at_ = 0;
  std::uint64_t offset_ = kBodyAt;
};

std::string encodeStamp(const FolderStamp& stamp) {
  std::string out;
  for (std::uint64_t value :
       {stamp.device, stamp.inode, stamp.size, stamp.links,
        static_cast<std::uint64_t>(stamp.mtimeSec), static_cast<std::uint64_t>(stamp.mtimeNsec),
        static_cast<std::uint64_t>(stamp.ctimeSec), static_cast<std::uint64_t>(stamp.ctimeNsec)}) {
    putNumber(out, value, 8);
  }
  out.append(stamp.boot.data(), stamp.boot.size());
  putNumber(out, static_cast<std::uint64_t>(stamp.clockLow), 8);
  return out;
}

// Must equal the bytes encodeStamp appends: eight numbers, boot and clockLow, 108 in all.
constexpr std::size_t kStampSize = 8 * 8 + 36 + 8;

FolderStamp decodeStamp(std::string_view bytes) {
  FolderStamp stamp;
  auto next = [&] {
    const std::uint64_t value = number(bytes.substr(0, 8));
    bytes.remove_prefix(8);
    return value;
  };
  stamp.device = next();
  stamp.inode = next();
  stamp.size = next();
  stamp.links = next();
  stamp.mtimeSec = static_cast<std::int64_t>(next());
  stamp.mtimeNsec = static_cast<std::int64_t>(next());
  stamp.ctimeSec = static_cast<std::int64_t>(next());
  stamp.ctimeNsec = static_cast<std::int64_t>(next());
  std::memcpy(stamp.boot.data(), bytes.data(), stamp.boot.size());
  bytes.remove_prefix(stamp.boot.size());
  stamp.clockLow = static_cast<std::int64_t>(next());
  // Only clockLow is saved, so both ends get its value.
  stamp.clockHigh = stamp.clockLow;
  return stamp;
}

bool readEntries(BodyReader& in, const ListingParts& parts) {
  for (;;) {
    const std::string_view tag = in.take(1);
    if (in.bad) return false;
    if (tag[0] == kEndTag) return true;
    if (tag[0] != kStemTag && tag[0] != kIgnoredTag) return false;
    const std::uint64_t size = in.takeNumber(4);
    if (in.bad || size > kMaxText) return false;
    std::string text(in.take(size));
    if (in.bad) return false;
    if (tag[0] == kIgnoredTag) {
      parts.ignored(std::move(text));
      continue;
    }
    const std::uint64_t count = in.takeNumber(4);
    if (in.bad || count > kMaxTimes) return false;
    const std::string_view packed = in.take(count * 4);
    if (in.bad) return false;
    // Room for the pair a run adds, as the folder's scan leaves.
    std::vector<std::uint32_t> times;
    times.reserve(count + 1);
    for (std::uint64_t i = 0; i < count; ++i) {
      times.push_back(static_cast<std::uint32_t>(number(packed.substr(i * 4, 4))));
    }
    parts.stem(std::move(text), std::move(times));
  }
}

}  // namespace

bool readListing(int folder, const FolderStamp& now, const ListingParts& parts) {
  const int fd =
      ::openat(folder, std::string(kListingName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  util::FileDescriptor file(fd);
  char head[kBodyAt];
  std::size_t got = 0;
  if (!readAt(fd, head, sizeof head, 0, &got) || got != sizeof head ||
      std::string_view(head, kHead.size()) != kHead) {
    return false;
  }
  const std::uint64_t confirmed = number(std::string_view(head + kHead.size(), 8));
  if (confirmed == 0) return false;
  BodyReader in(fd);
  // The stamp first: a folder changed since is told without reading on.
  const std::string_view stamp = in.take(kStampSize);
  if (in.bad || !now.sameFolderAs(decodeStamp(stamp))) return false;
  if (!readEntries(in, parts)) return false;
  const std::uint64_t sum = in.sum.value();
  // Three values must agree: the checksum behind the body, the one computed and the confirmation
  // at the head. take runs before bad is looked at, so a file cut short here fails as well.
  return number(in.take(8, false)) == sum && !in.bad && sum == confirmed;
}

util::Result<ListingWriter> ListingWriter::open(int folder) {
  // Without O_TRUNC the old bytes stay until they are written over; end cuts off what is left of a
  // longer listing.
  const int fd = ::openat(folder, std::string(kListingName).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, util::umasked(0644));
  if (fd < 0) return util::fail(std::strerror(errno));
  ListingWriter writer;
  writer.file_ = util::FileDescriptor(fd);
  return writer;
}

namespace {

bool writeAt(int fd, std::string_view bytes, std::uint64_t offset) {
  return util::writeAllAt(fd, bytes, offset).has_value();
}

}  // namespace

void ListingWriter::flushOut() {
  // After one failed write nothing more is written; end reports it.
  if (!failed_ && !buffer_.empty()) failed_ = !writeAt(file_.get(), buffer_, written_);
  written_ += buffer_.size();
  buffer_.clear();
}

void ListingWriter::put(std::string_view bytes) {
  Sum sum{sum_, word_, fill_, size_};
  sum.add(bytes);
  sum_ = sum.h;
  word_ = sum.word;
  fill_ = sum.fill;
  size_ = sum.size;
  buffer_.append(bytes);
  if (buffer_.size() >= kPiece) flushOut();
}

void ListingWriter::begin(const FolderStamp& stamp) {
  const Sum fresh;
  sum_ = fresh.h;
  word_ = 0;
  fill_ = 0;
  size_ = 0;
  final_ = 0;
  failed_ = false;
  buffer_.assign(kHead);
  putNumber(buffer_, 0, 8);  // unconfirmed
  written_ = 0;
  put(encodeStamp(stamp));
}

void ListingWriter::stem(std::string_view stem, const std::vector<std::uint32_t>& times) {
  std::string bytes(1, kStemTag);
  putNumber(bytes, stem.size(), 4);
  bytes.append(stem);
  putNumber(bytes, times.size(), 4);
  put(bytes);
  bytes.clear();
  for (std::uint32_t time : times) {
    putNumber(bytes, time, 4);
    // A long list goes out in pieces of 16384 times, so its encoded form is not built whole.
    if (bytes.size() >= kPiece) {
      put(bytes);
      bytes.clear();
    }
  }
  put(bytes);
}

void ListingWriter::ignored(std::string_view name) {
  std::string bytes(1, kIgnoredTag);
  putNumber(bytes, name.size(), 4);
  bytes.append(name);
  put(bytes);
}

util::Result<void> ListingWriter::end() {
  put(std::string_view(&kEndTag, 1));
  // The end tag is summed, the checksum itself is not. final_ is set even when the write then
  // fails, so confirm is only for a listing whose end succeeded.
  final_ = Sum{sum_, word_, fill_, size_}.value();
  putNumber(buffer_, final_, 8);
  flushOut();
  if (failed_ || ::ftruncate(file_.get(), static_cast<off_t>(written_)) != 0) {
    return util::fail("cannot write the folder's listing");
  }
  return {};
}

util::Result<void> ListingWriter::touch() {
  // The same 8 bytes again: the file's time changes, its content does not.
  if (!writeAt(file_.get(), kHead.substr(0, 8), 0)) return util::fail(std::strerror(errno));
  return {};
}

util::Result<void> ListingWriter::confirm() {
  std::string bytes;
  putNumber(bytes, final_, 8);
  // A zero final_ means that end has not run since begin. The 8 bytes replace the zero behind
  // kHead, and the length stays the same.
  if (final_ == 0 || !writeAt(file_.get(), bytes, kHead.size())) {
    return util::fail("cannot confirm the folder's listing");
  }
  return {};
}

}  // namespace orvcli
