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

void BackupHistory::applyChange(Group& group, std::uint32_t packed, bool present) {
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
  for (const auto& [packed, present] : group.later) applyChange(group, packed, present);
  std::vector<std::pair<std::uint32_t, bool>>().swap(group.later);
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
  if (!done_ && group->second.sorted && !group->second.released) {
    group->second.later.emplace_back(packed, present);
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
    if (!group.times.empty()) writer->stem(stem, group.times);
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
