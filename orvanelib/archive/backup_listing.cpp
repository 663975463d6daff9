// The folder's names for the next run: taken from the listing an earlier
// run left when the folder's stamp shows nothing changed its entries since,
// kept up to date from the folder's watch, and saved at the end of a run
// that saw every change.
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "orvanelib/archive/backup_history.hpp"
#include "orvanelib/archive/folder_listing.hpp"
#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvcli {

using orvlib::log;

namespace {

// How often the listing's time is written again, at most, before giving up
// on a time the file system's clock shows later than the folder's.
constexpr int kSettleTries = 3;

}  // namespace

bool BackupHistory::loadListing(const FolderStamp& now) {
  const bool whole =
      readListing(folderFd_.get(), now,
                  {[this](std::string&& stem, std::vector<std::uint32_t>&& times) {
                     pairs_ += times.size();
                     Group group;
                     group.times = std::move(times);
                     freeze(group);
                     groups_.emplace(std::move(stem), std::move(group));
                   },
                   [this](std::string&& name) { ignored_.push_back(std::move(name)); }});
  if (!whole) {
    groups_.clear();
    ignored_.clear();
    pairs_ = 0;
    return false;
  }
  listed_ = true;
  for (const std::string& name : ignored_) {
    log().debug("Ignoring file %s: its name is not that of a backup", name);
  }
  return true;
}

namespace {

void putVarint(std::string& out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7f) | 0x80));
  out.push_back(static_cast<char>(value));
}

std::uint64_t varint(std::string_view bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

// A packed time's day, and its part within the day.
constexpr std::uint64_t kDay = 24 * 60 * 61;

}  // namespace

// Newest first, each time from the one before it: the days between (two
// bits, more after it when three or more) and the difference of the times
// of day (zigzag), so a nightly backup at about the same time takes a byte
// or two instead of four.
void BackupHistory::freeze(Group& group) {
  if (group.isFrozen) return;
  if (!group.sorted) std::sort(group.times.begin(), group.times.end(), std::greater<>());
  std::string out;
  putVarint(out, group.times.size());
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < group.times.size(); ++i) {
    const std::uint64_t time = group.times[i];
    if (i == 0) {
      putVarint(out, time);
    } else {
      const std::uint64_t days = last / kDay - time / kDay;
      const auto within =
          static_cast<std::int64_t>(last % kDay) - static_cast<std::int64_t>(time % kDay);
      const std::uint64_t zigzag = within >= 0 ? 2 * static_cast<std::uint64_t>(within)
                                               : 2 * static_cast<std::uint64_t>(-within) - 1;
      putVarint(out, zigzag << 2 | std::min<std::uint64_t>(days, 3));
      if (days >= 3) putVarint(out, days - 3);
    }
    last = time;
  }
  out.shrink_to_fit();
  group.frozen = std::move(out);
  std::vector<std::uint32_t>().swap(group.times);
  group.isFrozen = true;
  group.sorted = false;
}

std::vector<std::uint32_t> BackupHistory::timesOf(const Group& group) {
  if (!group.isFrozen) return group.times;
  const std::string_view in = group.frozen;
  std::size_t at = 0;
  const std::uint64_t count = varint(in, at);
  std::vector<std::uint32_t> times;
  times.reserve(count + 1);
  std::uint64_t last = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i == 0) {
      last = varint(in, at);
    } else {
      const std::uint64_t code = varint(in, at);
      const std::uint64_t days = (code & 3) == 3 ? 3 + varint(in, at) : code & 3;
      const std::uint64_t zigzag = code >> 2;
      const auto within = static_cast<std::int64_t>(zigzag & 1 ? ~(zigzag >> 1) : zigzag >> 1);
      last = (last / kDay - days) * kDay +
             static_cast<std::uint64_t>(static_cast<std::int64_t>(last % kDay) - within);
    }
    times.push_back(static_cast<std::uint32_t>(last));
  }
  return times;
}

void BackupHistory::thaw(Group& group) {
  if (!group.isFrozen) return;
  group.times = timesOf(group);
  std::string().swap(group.frozen);
  group.isFrozen = false;
  group.sorted = true;
}

void BackupHistory::applyChange(Group& group, std::uint32_t packed, bool present) {
  if (group.isFrozen) {
    thaw(group);
    applyChange(group, packed, present);
    return freeze(group);
  }
  auto& times = group.times;
  auto at = group.sorted ? std::lower_bound(times.begin(), times.end(), packed, std::greater<>())
                         : std::find(times.begin(), times.end(), packed);
  const bool there = at != times.end() && *at == packed;
  if (present && !there) {
    times.insert(group.sorted ? at : times.end(), packed);
  } else if (!present && there) {
    times.erase(at);
  }
}

void BackupHistory::takeInLater(Group& group) {
  if (!group.work) return;
  for (const auto& [packed, present] : group.later()) applyChange(group, packed, present);
  std::vector<std::pair<std::uint32_t, bool>>().swap(group.later());
}

void BackupHistory::noteChange(std::string_view name, bool present) {
  if (name.starts_with(".tmp-")) {
    if (present) {
      temporaries_.emplace(name);
    } else if (auto at = temporaries_.find(name); at != temporaries_.end()) {
      temporaries_.erase(at);
    }
  }
  if (!name.ends_with(".xml")) return;
  auto parsed = orvlib::parseBackupFileName(name);
  if (!parsed) {
    auto at = std::find(ignored_.begin(), ignored_.end(), name);
    if (present && at == ignored_.end()) ignored_.emplace_back(name);
    if (!present && at != ignored_.end()) ignored_.erase(at);
    return;
  }
  auto group = groups_.find(parsed->stem);
  if (group == groups_.end()) {
    if (!present) return;
    group = groups_.emplace(std::string(parsed->stem), Group{}).first;
  }
  const std::uint32_t packed = packTime(parsed->time);
  // A device being judged or reported keeps the names it was judged on.
  if (!done_ && group->second.used && !group->second.released) {
    group->second.later().emplace_back(packed, present);
    return;
  }
  applyChange(group->second, packed, present);
}

void BackupHistory::drainWatch() {
  undrained_ = 0;
  changes_ +=
      watch_.drain([this](std::string_view name, bool present) { noteChange(name, present); });
}

// The folder's stamp is taken after the run's last change to it, and the
// listing confirmed only when no change came after the stamp was taken:
// what the watch saw until then is in the listing, and a later change moves
// the folder's times past the listing's own (written after the stamp).
void BackupHistory::saveListing() {
  // Only a folder worth an index is worth its listing; a listing taken in
  // and nothing changed since stays as it is.
  if (folderFd_.get() < 0 || !watch_.knowsAll()) return;
  if (!index_.present() && pairs_ < kIndexMinPairs) return;
  drainWatch();
  if (listed_ && changes_ == 0) return;
  // No file at all where a stamp cannot be taken (another file system).
  if (!FolderStamp::of(folderFd_.get())) return;
  auto writer = ListingWriter::open(folderFd_.get());
  if (!writer) {
    log().debug("Cannot write the folder's listing: %s", writer.error());
    return;
  }
  done_ = true;
  for (auto& [stem, group] : groups_) takeInLater(group);
  drainWatch();
  if (!watch_.knowsAll() || !temporaries_.empty()) return;
  // Looked at first: on a file system that hands out fine-grained times
  // to files whose times were looked at, its next time is a fine one.
  struct stat before {};
  (void)::fstat(writer->fd(), &before);
  const std::optional<FolderStamp> stamp = FolderStamp::of(folderFd_.get());
  if (!stamp) return;
  writer->begin(*stamp);
  for (const auto& [stem, group] : groups_) {
    if (!group.isFrozen) {
      if (!group.times.empty()) writer->stem(stem, group.times);
    } else if (const std::vector<std::uint32_t> times = timesOf(group); !times.empty()) {
      writer->stem(stem, times);
    }
  }
  for (const std::string& name : ignored_) writer->ignored(name);
  if (auto ended = writer->end(); !ended) {
    log().debug("Cannot write the folder's listing: %s", ended.error());
    return;
  }
  for (int tries = 0; !stamp->settledBy(writer->fd()); ++tries) {
    if (tries == kSettleTries) return;
    const struct timespec tick { 0, 5'000'000 };
    ::nanosleep(&tick, nullptr);
    if (!writer->touch()) return;
  }
  auto note = [this](std::string_view name, bool present) { noteChange(name, present); };
  if (watch_.settle(folderFd_.get(), note) != 0 || !watch_.knowsAll()) return;
  if (auto confirmed = writer->confirm(); !confirmed) {
    log().debug("Cannot write the folder's listing: %s", confirmed.error());
  }
}

}  // namespace orvcli
