// The encoding the backup index and its journal share (internal).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "orvanelib/archive/backup_index.hpp"

namespace orvcli::indexformat {
// A table or section larger than this is damage, not data.
constexpr std::uint64_t kMaxPart = 1ULL << 31;

// For a fixed `word` every step can be undone in `h`, and the other way round, since both
// multipliers are odd. Two texts of equal length that differ in a single 8-byte word therefore
// never share a checksum.
inline std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h ^= word * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 31;
  return h * 0xbf58476d1ce4e5b9ULL;
}

// A checksum against damage (not against an adversary), 8 bytes at a time.
inline std::uint64_t checksum(std::string_view bytes) {
  // The length goes into the seed because the tail is padded with zeros: without it "ab" and "ab"
  // followed by a zero byte would come out equal.
  std::uint64_t h = 0x2545f4914f6cdd1dULL ^ bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    h = mix(h, word);
  }
  std::uint64_t last = 0;
  std::memcpy(&last, bytes.data() + i, bytes.size() - i);
  return mix(h, last);
}

inline void putNumber(std::string& out, std::uint64_t value, int bytes) {
  // Least significant byte first on any host: 0x0102 in 4 bytes is 02 01 00 00. Bits above `bytes`
  // bytes are dropped, so the caller keeps the value in range.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
inline void putText(std::string& out, std::string_view text) {
  putNumber(out, text.size(), 4);
  out.append(text);
}

// Reads the encoding putNumber and putText make; any overrun sets `bad`.
struct Reader {
  std::string_view rest;
  bool bad = false;
  // An overrun gives 0 and consumes nothing. `bad` is never cleared, so a caller can read several
  // fields and test it once, before using them.
  std::uint64_t number(int bytes) {
    if (rest.size() < static_cast<std::size_t>(bytes)) {
      bad = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      // Through unsigned char first, or a byte of 0x80 and up could be sign-extended and set all
      // the higher bits.
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest[i])) << (8 * i);
    }
    rest.remove_prefix(static_cast<std::size_t>(bytes));
    return value;
  }
  std::string text() {
    const std::uint64_t size = number(4);
    // Tested before the copy, so a damaged length cannot ask for gigabytes.
    if (bad || rest.size() < size) {
      bad = true;
      return {};
    }
    std::string out(rest.substr(0, size));
    rest.remove_prefix(size);
    return out;
  }
};

inline bool readAt(int fd, std::string& into, std::uint64_t offset, std::uint64_t size) {
  if (size > kMaxPart) return false;
  into.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd, into.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ends before `size` bytes were read, which fails like an error; `into`
    // then holds only part of the data.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline BackupIndex::Record readRecord(Reader& in) {
  BackupIndex::Record record;
  record.time = in.number(8);
  record.downloaded = static_cast<long long>(in.number(8));
  record.metaStat = in.number(8);
  record.confStat = in.number(8);
  const std::string sha1 = in.text();
  // A wrong length leaves the digits zeroed and marks the reader, so the record returned counts
  // only while `in.bad` is false.
  if (sha1.size() != record.sha1.size()) in.bad = true;
  if (!in.bad) sha1.copy(record.sha1.data(), record.sha1.size());
  record.adom = in.text();
  record.device = in.text();
  return record;
}

// Steps over one encoded record, checking its shape; its time, or bad.
inline std::uint64_t skipRecord(Reader& in) {
  // Four numbers, then three texts with their lengths: 84 bytes plus the last two texts, so 96
  // when those have 5 and 7.
  const std::uint64_t time = in.number(8);
  in.number(8);
  in.number(8);
  in.number(8);
  for (int text = 0; text < 3 && !in.bad; ++text) {
    const std::uint64_t size = in.number(4);
    if (text == 0 && size != 40) in.bad = true;  // the SHA-1's digits
    if (in.bad || in.rest.size() < size) {
      in.bad = true;
      break;
    }
    in.rest.remove_prefix(size);
  }
  return time;
}

}  // namespace orvcli::indexformat
