// The backup index's journal: what each night changed, appended to a file
// bound to the index file it amends, so a night does not rewrite the index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orvanelib/archive/backup_index.hpp"
#include "orvanelib/archive/backup_index_format.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvcli {

using orvlib::log;
using namespace indexformat;

namespace {

// These bytes open `binding_`, so a journal that starts with another text fails the comparison in
// openJournal() and is ignored.
constexpr std::string_view kJournalHead = "zuvedur index journal 1\n";
// An entry's kind: the stem's changes, or all its records (after damage).
constexpr char kChanges = 'c';
constexpr char kAll = 'a';
constexpr std::size_t kWindow = 256 * 1024;

// Reads a file front to back through one window, a few preads in all.
struct Scanner {
  // A view points into `window` and lasts only until the next call, which may refill it; whatever
  // is needed longer has to be copied.
  int fd;
  std::uint64_t size;
  std::string window;
  std::uint64_t windowAt = 0;
  // The `n` bytes at `at`, or empty when the file has fewer.
  std::string_view view(std::uint64_t at, std::uint64_t n) {
    if (n == 0 || at + n > size || n > kMaxPart) return {};
    if (at < windowAt || at + n > windowAt + window.size()) {
      // The new window starts at the bytes asked for, so an entry across the old window's end is
      // read again whole: 100 bytes at 262140 do not fit a window ending at 262144.
      windowAt = at;
      if (!readAt(fd, window, at,
                  std::min<std::uint64_t>(std::max<std::uint64_t>(n, kWindow), size - at))) {
        // readAt() has already resized the window, so what it holds now must not answer a later
        // call.
        window.clear();
        return {};
      }
    }
    return std::string_view(window).substr(at - windowAt, n);
  }
};

// An entry's body and checksum, or empty when damaged.
std::string_view entryBody(std::string_view entry) {
  // The smallest entry that can pass is a kind byte and the 8 bytes of checksum.
  if (entry.size() < 8 + 1) return {};
  const std::string_view body = entry.substr(0, entry.size() - 8);
  Reader sum{entry.substr(entry.size() - 8)};
  return checksum(body) == sum.number(8) ? body : std::string_view();
}

}  // namespace

// Sets `binding_` before anything can fail: when no journal is usable, `journal_` stays closed and
// saveJournal() starts a new one with this head. Otherwise the entries are only checked and
// located here, and applyEntry() decodes them later.
void BackupIndex::openJournal(const struct stat& base, std::uint64_t tableSum) {
  baseSize_ = static_cast<std::uint64_t>(base.st_size);
  binding_.assign(kJournalHead);
  for (std::uint64_t word :
       {static_cast<std::uint64_t>(base.st_ino), static_cast<std::uint64_t>(base.st_dev), baseSize_,
        static_cast<std::uint64_t>(base.st_mtim.tv_sec),
        static_cast<std::uint64_t>(base.st_mtim.tv_nsec),
        static_cast<std::uint64_t>(base.st_ctim.tv_sec),
        static_cast<std::uint64_t>(base.st_ctim.tv_nsec), tableSum}) {
    putNumber(binding_, word, 8);
  }
  // The head's own checksum, over the text and the eight numbers. The head comes to 24 + 64 + 8 =
  // 96 bytes, which is where the first entry starts.
  putNumber(binding_, checksum(binding_), 8);
  const std::string path = folder_ + "/" + std::string(kJournalName);
  util::FileDescriptor journal(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  struct stat info {};
  if (journal.get() < 0 || ::fstat(journal.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  Scanner in{journal.get(), static_cast<std::uint64_t>(info.st_size), {}, 0};
  if (in.view(0, binding_.size()) != binding_) {
    log().debug("Ignoring the backup index's journal: it amends another index");
    return;
  }
  std::uint64_t at = binding_.size();
  for (;;) {
    // At the end of the file the view is empty, which sets `bad`, leaves `body` empty and ends the
    // loop just as damage does.
    Reader length{in.view(at, 4)};
    const std::uint64_t size = length.number(4);
    const std::string_view body =
        length.bad ? std::string_view() : entryBody(in.view(at + 4, size));
    // Steps over the kind byte; the min() keeps substr() from throwing on an empty body.
    Reader head{body.substr(std::min<std::size_t>(body.size(), 1))};
    std::string stem = head.text();
    if (body.empty() || head.bad) break;
    // The section leaves out the length but includes the checksum, as applyEntry() expects. An
    // entry at 96 with length 100 is kept as offset 100, size 100, and the next starts at 200.
    journaled_[std::move(stem)].push_back({at + 4, size});
    at += 4 + size;
  }
  if (at < in.size) log().debug("Ignoring the end of the backup index's journal: torn or damaged");
  journalEnd_ = at;
  journal_ = std::move(journal);
}

// Checks the checksum again, as the bytes were read anew since openJournal(). On false `stored`
// may already hold part of the changes, so the caller must not use it as it is.
bool BackupIndex::applyEntry(Stored& stored, std::string_view entry, std::string_view stem) {
  const std::string_view body = entryBody(entry);
  if (body.empty()) return false;
  Reader in{body.substr(1)};
  if (in.text() != stem) return false;
  if (body[0] == kAll) {
    stored.bytes_.clear();
    stored.places_.clear();
  } else if (body[0] != kChanges) {
    return false;
  }
  // The new records go after the bytes held; each replaces its time's.
  const std::uint64_t sets = in.number(4);
  for (std::uint64_t i = 0; i < sets && !in.bad; ++i) {
    const std::string_view from = in.rest;
    const std::uint64_t time = skipRecord(in);
    const std::size_t size = from.size() - in.rest.size();
    // The limit also keeps the offset and size within the 32 bits a Place has for them.
    if (in.bad || stored.bytes_.size() + size > kMaxPart) return false;
    const Stored::Place place{time, static_cast<std::uint32_t>(stored.bytes_.size()),
                              static_cast<std::uint32_t>(size)};
    stored.bytes_.append(from.substr(0, size));
    // Inserting at the lower bound keeps `places_` sorted with one place per time, which the
    // searches rely on. A replaced record's bytes stay in `bytes_`, with no place pointing to
    // them.
    auto at = std::lower_bound(stored.places_.begin(), stored.places_.end(), time,
                               [](const Stored::Place& p, std::uint64_t t) { return p.time < t; });
    if (at != stored.places_.end() && at->time == time) {
      *at = place;
    } else {
      stored.places_.insert(at, place);
    }
  }
  // Drops come after the sets, so a time in both ends up gone; a time not held is passed over.
  const std::uint64_t drops = in.number(4);
  for (std::uint64_t i = 0; i < drops && !in.bad; ++i) {
    const std::uint64_t time = in.number(8);
    auto at = std::lower_bound(stored.places_.begin(), stored.places_.end(), time,
                               [](const Stored::Place& p, std::uint64_t t) { return p.time < t; });
    if (at != stored.places_.end() && at->time == time) stored.places_.erase(at);
  }
  // Bytes left over mean the counts do not match the content, so the entry is refused even though
  // its checksum holds.
  return !in.bad && in.rest.empty();
}

void BackupIndex::journalEntry(std::string_view stem, std::size_t count, std::string_view records,
                               const Stored* before) {
  // With nothing to amend (none, or damaged), the entry holds every record.
  const bool all = before == nullptr || before->empty();
  // No records for an unknown stem need no entry. For a known one an empty entry of kind `kAll` is
  // still written, since it clears what earlier entries or the file hold.
  if (all && count == 0 && !stemKnown(std::string(stem))) return;
  std::string sets;
  std::uint32_t changed = 0;
  std::vector<std::uint64_t> kept;
  Reader in{records};
  for (std::size_t i = 0; i < count && !in.bad; ++i) {
    const std::string_view from = in.rest;
    const std::uint64_t time = skipRecord(in);
    const std::string_view bytes = from.substr(0, from.size() - in.rest.size());
    kept.push_back(time);
    // Compared byte for byte; a time not held before gives empty bytes and so counts as changed.
    // With 10, 20 and 30 before and 20 (altered), 30 and 40 now, the entry sets 20 and 40 and
    // drops 10.
    if (!all && before->bytes(time) == bytes) continue;
    sets.append(bytes);
    ++changed;
  }
  std::string drops;
  std::uint32_t dropped = 0;
  if (!all) {
    std::sort(kept.begin(), kept.end());
    for (const Stored::Place& place : before->places_) {
      if (std::binary_search(kept.begin(), kept.end(), place.time)) continue;
      putNumber(drops, place.time, 8);
      ++dropped;
    }
    if (changed == 0 && dropped == 0) return;
  }
  appendEntry(all, stem, changed, sets, dropped, drops);
}

void BackupIndex::amend(std::string_view stem, std::size_t count, std::string_view records,
                        const std::vector<std::uint64_t>& dropped) {
  // The stem is marked last, so a call refused for the other reasons does not use up its turn. One
  // without changes does, and a later call for that stem is ignored.
  if (failed_ || !journaling() || !stemsPut_.emplace(stem).second) return;
  if (count == 0 && dropped.empty()) return;
  std::string drops;
  for (std::uint64_t time : dropped) putNumber(drops, time, 8);
  appendEntry(false, stem, static_cast<std::uint32_t>(count), records,
              static_cast<std::uint32_t>(dropped.size()), drops);
}

void BackupIndex::appendEntry(bool all, std::string_view stem, std::uint32_t changed,
                              std::string_view sets, std::uint32_t dropped,
                              std::string_view drops) {
  std::string body(1, all ? kAll : kChanges);
  putText(body, stem);
  putNumber(body, changed, 4);
  body.append(sets);
  putNumber(body, dropped, 4);
  body.append(drops);
  // The length counts the body and its checksum but not itself. For a three-letter stem with one
  // drop and no sets the body is 1 + 7 + 4 + 4 + 8 = 24 bytes, the length 32, and `entries_` grows
  // by 36.
  putNumber(entries_, body.size() + 8, 4);
  entries_.append(body);
  putNumber(entries_, checksum(body), 8);
}

util::Result<void> BackupIndex::saveJournal() {
  if (entries_.empty()) return {};
  if (journal_.get() >= 0) {
    // A torn tail goes first: the entries follow the last whole one.
    if (::ftruncate(journal_.get(), static_cast<off_t>(journalEnd_)) != 0) {
      return util::fail(std::string("cannot cut the journal: ") + std::strerror(errno));
    }
    if (auto written = util::writeAllAt(journal_.get(), entries_, journalEnd_); !written) {
      return util::fail("cannot write the journal: " + written.error().text);
    }
    return {};
  }
  // Without a usable journal a new one is built under a temporary name, head first, and takes the
  // journal's name only once complete, replacing one that was ignored.
  auto pending = util::PendingFile::createIn(folder_, ".tmp-");
  if (!pending) return std::unexpected(pending.error());
  auto out = util::openForWriting(pending->path());
  if (!out) return std::unexpected(out.error());
  if (auto done = util::writeAll(*out, binding_); !done) return done;
  if (auto done = util::writeAll(*out, entries_); !done) return done;
  // Closed before the commit, so that an error reported only on closing still keeps the file from
  // taking the journal's name.
  if (auto closed = out->close(); !closed) return closed;
  return pending->commitUnflushed(folder_ + "/" + std::string(kJournalName), util::umasked(0644));
}

}  // namespace orvcli
