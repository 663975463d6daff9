/*
 * Keeps a per-stem cache of backup records in one file, so that a later run can look a pair up by
 * its stat digests. Opening works from the end of the file: the trailer gives the table, and the
 * table gives each stem's section, which is read only when asked for and then amended by the
 * journal's entries. Putting a stem either adds to the journal or streams a section into a pending
 * file; the first put settles which for the whole run. Saving a whole file carries over the stems
 * not put, then writes table and trailer and replaces the old file.
 */
#include "orvanelib/archive/backup_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orvanelib/archive/backup_index_format.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvcli {

using orvlib::log;

namespace {

// The format's name and version: another one is not read.
constexpr std::string_view kHead = "zuvedur index 1\n";
constexpr std::string_view kTail = "index end\n";
// A threshold, not a cap: a large section makes the buffer longer before it is written out.
constexpr std::size_t kFlushAt = 64 * 1024;

}  // namespace
using namespace indexformat;

// Folds the stat fields into one number, so a change in one of them, even a rewrite with the same
// size, is meant to show as another digest.
std::uint64_t statDigest(const struct stat& info) {
  std::uint64_t h = 0x84222325cbf29ce4ULL;
  for (std::uint64_t field :
       {static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_mtim.tv_sec),
        static_cast<std::uint64_t>(info.st_mtim.tv_nsec), static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ctim.tv_sec),
        static_cast<std::uint64_t>(info.st_ctim.tv_nsec),
        static_cast<std::uint64_t>(info.st_mode)}) {
    h = mix(h, field);
  }
  // Zero stands for "unknown" among the digests, so a real one never takes that value.
  return h == 0 ? 1 : h;
}

std::uint64_t statDigestOf(const std::string& path, int folder) {
  struct stat info {};
  // A symbolic link is looked at itself, not its target. A failed look gives 0, the unknown
  // digest.
  if (::fstatat(folder, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return statDigest(info);
}

// Whatever fails before the table is accepted gives an index with no file and no sections, so the
// caller just finds nothing recorded.
BackupIndex BackupIndex::open(const std::string& folder) {
  BackupIndex index;
  index.folder_ = folder;
  auto file = util::openForReading(folder + "/" + std::string(kIndexName));
  if (!file) return index;
  struct stat info {};
  // Table offset and table checksum, 8 bytes each, then the 10 bytes of the tail: 26 in all. With
  // the 16 byte head, a file under 42 bytes is refused before the subtractions below could wrap.
  const std::uint64_t trailer = 16 + kTail.size();
  std::string part;
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) < kHead.size() + trailer ||
      !readAt(file->get(), part, 0, kHead.size()) || part != kHead ||
      !readAt(file->get(), part, static_cast<std::uint64_t>(info.st_size) - trailer, trailer) ||
      !part.ends_with(kTail)) {
    log().debug("Ignoring the backup index: not one this version writes");
    return index;
  }
  Reader end{part};
  const std::uint64_t tableAt = end.number(8);
  const std::uint64_t sum = end.number(8);
  std::string table;
  // The bounds come first, so that the length of the table cannot wrap below zero.
  if (tableAt < kHead.size() || tableAt > static_cast<std::uint64_t>(info.st_size) - trailer ||
      !readAt(file->get(), table, tableAt,
              static_cast<std::uint64_t>(info.st_size) - trailer - tableAt) ||
      checksum(table) != sum) {
    log().debug("Ignoring the backup index: its table is damaged");
    return index;
  }
  Reader in{table};
  const std::uint64_t count = in.number(4);
  for (std::uint64_t i = 0; i < count && !in.bad; ++i) {
    std::string stem = in.text();
    // Braces evaluate left to right, so the offset is read before the size, as saveWhole() writes
    // them.
    Section where{in.number(8), in.number(8)};
    // A section lies between the head and the table.
    if (where.offset < kHead.size() || where.size > tableAt ||
        where.offset > tableAt - where.size) {
      in.bad = true;
    }
    if (!in.bad) index.sections_.emplace(std::move(stem), where);
  }
  if (in.bad) {
    log().debug("Ignoring the backup index: its table is damaged");
    index.sections_.clear();
    return index;
  }
  // The descriptor is kept because take() and copyUntouched() read sections from it later by
  // offset.
  index.file_ = std::move(*file);
  index.openJournal(info, sum);
  return index;
}

// The field order is the stored format: readRecord() and skipRecord() must go through the same
// one, and recordsOf() relies on its sizes.
void BackupIndex::encode(std::string& out, const Record& record) {
  putNumber(out, record.time, 8);
  putNumber(out, static_cast<std::uint64_t>(record.downloaded), 8);
  putNumber(out, record.metaStat, 8);
  putNumber(out, record.confStat, 8);
  putText(out, record.sha1Text());
  putText(out, record.adom);
  putText(out, record.device);
}

const BackupIndex::Stored::Place* BackupIndex::Stored::place(std::uint64_t time) const {
  // The binary search needs the places in rising order of time, which take() checks for a section.
  auto at = std::lower_bound(places_.begin(), places_.end(), time,
                             [](const Place& place, std::uint64_t t) { return place.time < t; });
  return at != places_.end() && at->time == time ? &*at : nullptr;
}

// The view points into this object's own bytes, so it must not outlive them. It is empty when the
// time is not recorded.
std::string_view BackupIndex::Stored::bytes(std::uint64_t time) const {
  const Place* at = place(time);
  return at == nullptr ? std::string_view() : std::string_view(bytes_).substr(at->offset, at->size);
}

std::vector<std::uint64_t> BackupIndex::Stored::times() const {
  std::vector<std::uint64_t> out;
  out.reserve(places_.size());
  for (const Place& place : places_) out.push_back(place.time);
  return out;
}

std::optional<BackupIndex::Record> BackupIndex::Stored::find(std::uint64_t time) const {
  const std::string_view encoded = bytes(time);
  if (encoded.empty()) return std::nullopt;
  Reader in{encoded};
  Record record = readRecord(in);
  if (in.bad) return std::nullopt;  // checked when taken: cannot happen
  return record;
}

// Works the count out from the section's size without reading the file; journal entries are not
// counted. For a stem of 10 characters the head is 26 bytes and a record 93, so a section of 305
// bytes holds (305 - 26) / 93 = 3.
std::size_t BackupIndex::recordsOf(std::string_view stem) const {
  auto found = sections_.find(std::string(stem));
  if (found == sections_.end()) return 0;
  // Section: stem, count, records, checksum. Record: four numbers, the
  // SHA-1's digits, ADOM and device ("<adom>-<device>" is the stem), each
  // text with its length.
  const std::uint64_t head = 4 + stem.size() + 4 + 8;
  const std::uint64_t record = 4 * 8 + (4 + 40) + (4 + 4 + stem.size() - 1);
  return found->second.size > head ? (found->second.size - head) / record : 0;
}

// Reads the stem's section, then applies its journal entries. Damage in either gives an empty
// result rather than a part of the records. A stem known only to the journal starts from nothing.
BackupIndex::Stored BackupIndex::take(std::string_view stem) {
  Stored stored;
  const std::string key(stem);
  auto found = sections_.find(key);
  auto amended = journaled_.find(key);
  if (found != sections_.end()) {
    const Section where = found->second;
    std::string& bytes = stored.bytes_;
    if (where.size < 8 || !readAt(file_.get(), bytes, where.offset, where.size)) return {};
    Reader sum{std::string_view(bytes).substr(bytes.size() - 8)};
    const std::string_view body = std::string_view(bytes).substr(0, bytes.size() - 8);
    Reader in{body};
    // The section names its own stem, so a table entry leading to another stem's section is
    // refused even though that section's checksum holds.
    if (checksum(body) != sum.number(8) || in.text() != stem) {
      log().debug("Ignoring the backup index's section of %s: damaged", key);
      return {};
    }
    const std::uint64_t count = in.number(4);
    // A record takes at least its four numbers and three lengths.
    stored.places_.reserve(std::min<std::uint64_t>(count, body.size() / (4 * 8 + 3 * 4)));
    for (std::uint64_t i = 0; i < count && !in.bad; ++i) {
      // What the reader has consumed so far is the record's offset. After a 10 character stem the
      // first record starts at 4 + 10 + 4 = 18, and if it takes 93 bytes the next starts at 111.
      const std::size_t offset = body.size() - in.rest.size();
      const std::uint64_t time = skipRecord(in);
      const auto size = static_cast<std::uint32_t>(body.size() - in.rest.size() - offset);
      // Times must rise strictly: a duplicate or a step back would break the search in place().
      if (!stored.places_.empty() && stored.places_.back().time >= time) in.bad = true;
      stored.places_.push_back({time, static_cast<std::uint32_t>(offset), size});
    }
    if (in.bad) return {};
  }
  if (amended == journaled_.end()) return stored;
  std::string entry;
  // Entries are applied in the order held, each on the result of those before it.
  for (const Section& where : amended->second) {
    if (!readAt(journal_.get(), entry, where.offset, where.size) || entry.size() < 8 ||
        !applyEntry(stored, entry, stem)) {
      log().debug("Ignoring the backup index's section of %s: damaged", key);
      return {};
    }
  }
  return stored;
}

util::Result<void> BackupIndex::startWriting() {
  auto pending = util::PendingFile::createIn(folder_, ".tmp-");
  if (!pending) return std::unexpected(pending.error());
  auto out = util::openForWriting(pending->path());
  if (!out) return std::unexpected(out.error());
  pending_ = std::make_unique<util::PendingFile>(std::move(*pending));
  out_ = std::move(*out);
  // The head goes through the buffer too, so offsets count from the file's start and the first
  // section lands at 16.
  buffer_.assign(kHead);
  written_ = 0;
  return {};
}

util::Result<void> BackupIndex::flushOut() {
  auto done = util::writeAll(out_, buffer_);
  // Written bytes plus buffered bytes stay the file offset of the next byte across a flush. The
  // buffer is dropped even when writing failed, so a caller must give up on an error.
  written_ += buffer_.size();
  buffer_.clear();
  return done;
}

util::Result<void> BackupIndex::append(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kFlushAt) return flushOut();
  return {};
}

bool BackupIndex::journaling() {
  if (mode_ == Mode::Undecided) {
    // The journal amends a file; past an eighth of it, the file is written anew.
    const bool small = journalEnd_ <= binding_.size() + baseSize_ / 8;
    // Decided once, so that one run does not mix both ways. With a base of 80000 bytes, the
    // journal is still added to while it ends no more than 10000 bytes past the binding.
    mode_ = present() && !binding_.empty() && small ? Mode::Journal : Mode::Whole;
  }
  return mode_ == Mode::Journal;
}

void BackupIndex::put(std::string_view stem, std::size_t count, std::string_view records,
                      const Stored* before) {
  // The first put of a stem counts and later ones are ignored. After a failure nothing more is
  // taken, and save() reports it.
  if (failed_ || !stemsPut_.emplace(stem).second) return;
  if (journaling()) return journalEntry(stem, count, records, before);
  putSection(stem, count, records);
}

void BackupIndex::putSection(std::string_view stem, std::size_t count, std::string_view records) {
  // Forgetting the old section and journal entries keeps copyUntouched() from writing the stem
  // twice. From here on take() finds nothing for it, so old records must be taken before.
  sections_.erase(std::string(stem));
  journaled_.erase(std::string(stem));
  if (!pending_) {
    if (auto started = startWriting(); !started) {
      log().debug("Cannot write the backup index: %s", started.error());
      failed_ = true;
      return;
    }
  }
  std::string section;
  putText(section, stem);
  putNumber(section, count, 4);
  section.append(records);
  // The checksum covers stem, count and records, the same bytes take() checks.
  putNumber(section, checksum(section), 8);
  // The offset has to be noted before append() moves the end of the file on.
  table_.push_back({std::string(stem), {written_ + buffer_.size(), section.size()}});
  if (auto done = append(section); !done) {
    log().debug("Cannot write the backup index: %s", done.error());
    failed_ = true;
  }
}

// The earlier sections of the stems this run did not look at stay (as their
// bytes when the journal does not amend them).
util::Result<void> BackupIndex::copyUntouched(const std::function<bool(std::string_view)>& keep) {
  std::string bytes;
  for (const auto& [stem, where] : sections_) {
    if (journaled_.contains(stem) || (keep && !keep(stem))) continue;
    // An unreadable section costs only its own stem. The bytes carry their checksum with them, so
    // they stay valid at a new offset.
    if (!readAt(file_.get(), bytes, where.offset, where.size)) continue;
    table_.push_back({stem, {written_ + buffer_.size(), where.size}});
    if (auto done = append(bytes); !done) return done;
  }
  // The names are collected first because putSection() erases from the map that this loop walks.
  std::vector<std::string> amended;
  for (const auto& [stem, entries] : journaled_) {
    if (!keep || keep(stem)) amended.push_back(stem);
  }
  for (const std::string& stem : amended) {
    const Stored stored = take(stem);
    if (stored.empty()) continue;
    std::string records;
    for (const Stored::Place& place : stored.places_) {
      // Only the records are joined: the bytes taken also hold the old section's stem, count and
      // checksum.
      records.append(std::string_view(stored.bytes_).substr(place.offset, place.size));
    }
    putSection(stem, stored.places_.size(), records);
    if (failed_) return util::fail("not written");
  }
  return {};
}

util::Result<void> BackupIndex::save(const std::function<bool(std::string_view)>& keep) {
  if (failed_) return util::fail("not written");
  if (mode_ == Mode::Journal) return saveJournal();
  // No section was put, so the index in the folder stays as it is.
  if (!pending_) return {};
  return saveWhole(keep);
}

util::Result<void> BackupIndex::saveWhole(const std::function<bool(std::string_view)>& keep) {
  // Has to come before the table, as it adds sections and their table entries.
  if (auto done = copyUntouched(keep); !done) return done;
  const std::uint64_t tableAt = written_ + buffer_.size();
  std::string table;
  putNumber(table, table_.size(), 4);
  for (const Written& entry : table_) {
    putText(table, entry.stem);
    putNumber(table, entry.where.offset, 8);
    putNumber(table, entry.where.size, 8);
  }
  // Summed before the trailer is added, since open() checks the table's bytes alone.
  const std::uint64_t sum = checksum(table);
  table.reserve(table.size() + 16 + kTail.size());
  putNumber(table, tableAt, 8);
  putNumber(table, sum, 8);
  table.append(kTail);
  if (auto done = append(table); !done) return done;
  if (auto done = flushOut(); !done) return done;
  // Closed before the commit, so that an error showing only at close leaves the old index in
  // place.
  if (auto closed = out_.close(); !closed) return closed;
  // A cache: rebuilt when lost, so not worth a flush to disk.
  if (auto done =
          pending_->commitUnflushed(folder_ + "/" + std::string(kIndexName), util::umasked(0644));
      !done) {
    return done;
  }
  // The new file holds what the journal said; a journal left behind amends
  // the old file only (another inode) and is ignored.
  const std::string journal = folder_ + "/" + std::string(kJournalName);
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
    log().debug("Cannot remove the backup index's journal: %s", std::strerror(errno));
  }
  return {};
}

}  // namespace orvcli
