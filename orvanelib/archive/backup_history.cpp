#include "orvanelib/archive/backup_history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/file.hpp"
#include "util/gofmt.hpp"
#include "util/sha1.hpp"

namespace orvcli {

using orvlib::log;

namespace {

// Metadata files are small; anything larger is not one of ours.
constexpr std::size_t kMaxMetadataBytes = 64 * 1024;

// A stamp is local time of whatever zone the run had, while Downloaded is
// Unix time: reading the stamp as UTC is off by the zone's offset (-12 h to
// +14 h). A file whose name reads more than this before the best Downloaded
// time seen cannot be newer, with room to spare for zone changes between runs.
constexpr long long kStampTolerance = 2 * 86400;

// The values of a packed time's part within a day (minutes times seconds).
constexpr std::uint64_t kDayRadix = 24 * 60 * 61;

constexpr std::string_view kMissing = "configuration missing";
constexpr std::string_view kDamaged = "configuration damaged";

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

}  // namespace

BackupHistory BackupHistory::scanDirectory(const std::string& folder) {
  return scanDirectory(folder, 0, nullptr);
}

BackupHistory BackupHistory::scanDirectory(const std::string& folder, std::time_t staleBefore,
                                           std::size_t* staleRemoved) {
  BackupHistory history;
  history.folder_ = folder;
  ::clock_gettime(CLOCK_REALTIME, &history.settledBefore_);
  history.settledBefore_.tv_sec -= 1;
  // Watched before it is first looked at: no change after goes unseen.
  history.folderFd_ =
      util::FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<FolderStamp> stamp;
  if (history.folderFd_.get() >= 0) {
    history.watch_ = FolderWatch::start(history.folderFd_.get());
    if (history.watch_.knowsAll()) stamp = FolderStamp::of(history.folderFd_.get());
  }
  history.index_ = BackupIndex::open(folder);
  if (stamp && history.loadListing(*stamp)) return history;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) {
    log().debug("Cannot read the output folder for earlier backups: %s", std::strerror(errno));
    return history;
  }
  while (const dirent* item = ::readdir(listing.get())) {
    const std::string_view name = item->d_name;
    if (name.starts_with(".tmp-")) {
      if (staleRemoved != nullptr &&
          util::removeIfStaleTemporary(::dirfd(listing.get()), item->d_name, ".tmp-",
                                       staleBefore)) {
        ++*staleRemoved;
        continue;
      }
      history.temporaries_.emplace(name);
    }
    if (!name.ends_with(".xml")) continue;
    auto parsed = orvlib::parseBackupFileName(name);
    if (!parsed) {
      log().debug("Ignoring file %s: its name is not that of a backup", name);
      history.ignored_.emplace_back(name);
      continue;
    }
    auto group = history.groups_.find(parsed->stem);
    if (group == history.groups_.end()) {
      group = history.groups_.emplace(std::string(parsed->stem), Group{}).first;
      // Room for the pairs the index knows and the one this run adds: a
      // year's times are not grown by doubling.
      const std::size_t known =
          std::min<std::size_t>(history.index_.recordsOf(parsed->stem), 65536);
      if (known > 0) group->second.times.reserve(known + 1);
    }
    group->second.times.push_back(packTime(parsed->time));
    ++history.pairs_;
  }
  for (auto& [stem, group] : history.groups_) freeze(group);
  // A folder too small for an index gets no listing either: nothing to watch.
  if (!history.index_.present() && history.pairs_ < kIndexMinPairs) history.watch_ = {};
  return history;
}

// Mixed radix, most significant first: years from 1969, months, days (31
// each), then minutes of the day times 61 seconds (a leap second is 60).
std::uint32_t BackupHistory::packTime(std::uint64_t time) {
  const auto part = [&](std::uint64_t scale, std::uint64_t range) { return time / scale % range; };
  const std::uint64_t day =
      ((time / 10'000'000'000ULL - 1969) * 12 + part(100'000'000, 100) - 1) * 31 +
      part(1'000'000, 100) - 1;
  return static_cast<std::uint32_t>(day * kDayRadix +
                                    (part(10'000, 100) * 60 + part(100, 100)) * 61 + part(1, 100));
}

std::uint64_t BackupHistory::unpackTime(std::uint32_t packed) {
  const std::uint64_t inDay = packed % kDayRadix;
  const std::uint64_t day = packed / kDayRadix;
  const std::uint64_t month = day / 31;
  const std::uint64_t minute = inDay / 61;
  return ((((month / 12 + 1969) * 100 + month % 12 + 1) * 100 + day % 31 + 1) * 100 + minute / 60) *
             10'000 +
         minute % 60 * 100 + inDay % 61;
}

std::string BackupHistory::pathOf(const std::string& name) const {
  return folder_ == "." ? name : folder_ + "/" + name;
}

std::uint64_t BackupHistory::settledDigest(const struct stat& info) const {
  return before(info.st_ctim, settledBefore_) && before(info.st_mtim, settledBefore_)
             ? statDigest(info)
             : 0;
}

// The SHA-1 of a file's bytes, read piece by piece (configurations can be
// large), and the file's stat data once read when they can be recorded.
util::Result<std::string> BackupHistory::hashFile(const std::string& path, std::uint64_t* stat) {
  auto file = util::openForReading(path);
  if (!file) return std::unexpected(file.error());
  ++filesHashed_;
  util::Sha1Stream hash;
  std::string block(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(file->get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::fail(std::strerror(errno));
    if (n == 0) break;
    hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  struct stat info {};
  *stat = ::fstat(file->get(), &info) == 0 ? settledDigest(info) : 0;
  return hash.hexDigest();
}

BackupHistory::Group* BackupHistory::sortedGroup(const std::string& stem) {
  auto found = groups_.find(stem);
  if (found == groups_.end()) return nullptr;
  Group& group = found->second;
  thaw(group);
  group.used = true;
  if (!group.sorted) {
    std::sort(group.times.begin(), group.times.end(), std::greater<>());
    group.sorted = true;
  }
  return &group;
}

const BackupIndex::Stored& BackupHistory::stored(const std::string& stem, Group& group) {
  if (!group.indexRead) {
    group.indexed() = index_.take(stem);
    group.indexRead = true;
  }
  // A released group holds nothing of the index any more.
  static const BackupIndex::Stored kNone;
  return group.work ? group.work->indexed : kNone;
}

void BackupHistory::park(Group& group) {
  // An empty one (none, or damaged) stays as it is: nothing to give back.
  if (!group.indexRead || !group.work || group.work->indexed.empty()) return;
  // When the night's changes go to the journal, what the report's entry
  // drops of the section is all it needs of it.
  if (index_.journaling()) {
    std::vector<std::uint64_t> gone;
    for (std::uint64_t time : group.indexed().times()) {
      const std::uint32_t packed = packTime(time);
      if (unpackTime(packed) != time) return;  // not a name's time: kept whole
      if (!std::binary_search(group.times.begin(), group.times.end(), packed, std::greater<>())) {
        gone.push_back(time);
        continue;
      }
      auto read = group.readings().find(time);
      const bool same =
          read == group.readings().end() || (!read->second.defect && read->second.fromIndex);
      if (!same && !recordOf(time, read->second)) gone.push_back(time);
    }
    group.gone() = std::move(gone);
    group.parked = true;
  }
  group.indexed().drop();
  group.indexRead = false;
  // The pairs passed over on the way, as the index recorded them, are known
  // from it again should retention ask: not held while the report waits.
  std::erase_if(group.readings(),
                [](const auto& item) { return !item.second.defect && item.second.fromIndex; });
}

BackupHistory::Reading& BackupHistory::reading(const std::string& stem, Group& group,
                                               std::uint64_t time,
                                               std::optional<std::uint64_t> metaNow) {
  auto [slot, fresh] = group.readings().try_emplace(time);
  Reading& result = slot->second;
  if (!fresh) return result;
  const std::string name =
      std::string(stem).append("-").append(orvlib::stampText(time)).append(".xml");
  std::optional<BackupIndex::Record> known = stored(stem, group).find(time);
  if (known && (metaNow ? *metaNow : statDigestOf(name, folderFd_.get())) == known->metaStat) {
    result.valid = true;
    result.fromIndex = true;
    result.metaStat = known->metaStat;
    result.indexedConf = known->confStat;
    result.entry =
        Entry{orvlib::stampText(time), known->downloaded, std::string(known->sha1Text())};
    result.adom = std::move(known->adom);
    result.device = std::move(known->device);
    return result;
  }
  ++filesRead_;
  util::Result<std::string> content = util::fail("");
  if (auto file = util::openForReading(pathOf(name)); !file) {
    content = std::unexpected(file.error());
  } else {
    content = util::readAll(*file, kMaxMetadataBytes);
    struct stat info {};
    if (content && ::fstat(file->get(), &info) == 0) result.metaStat = settledDigest(info);
  }
  if (!content) {
    log().debug("Ignoring file %s: %s", name, content.error());
    result.unreadable = true;
    return result;
  }
  auto meta = orvlib::parseBackupMetadata(*content);
  if (!meta) {
    log().debug("Ignoring file %s: %s", name, meta.error());
    result.unreadable = true;
    return result;
  }
  if (orvlib::backupStem(meta->Adom, meta->Device) != stem) {
    log().debug("Ignoring file %s: its name is not that of a backup of %s (%s)", name, meta->Device,
                meta->Adom);
    return result;
  }
  result.valid = true;
  result.entry =
      Entry{orvlib::stampText(time), std::stoll(meta->Downloaded), std::move(meta->Sha1)};
  result.adom = std::move(meta->Adom);
  result.device = std::move(meta->Device);
  return result;
}

const std::string& BackupHistory::defectOf(const std::string& adom, const std::string& device,
                                           Reading& found, std::optional<std::uint64_t> confNow) {
  auto& defect = found.defect;
  if (defect) return *defect;
  const std::string name = orvlib::backupConfigFileName(adom, device, found.entry.stamp);
  if (found.indexedConf != 0 &&
      (confNow ? *confNow : statDigestOf(name, folderFd_.get())) == found.indexedConf) {
    found.confStat = found.indexedConf;
    defect = std::string();
    return *defect;
  }
  std::uint64_t stat = 0;
  auto digest = hashFile(pathOf(name), &stat);
  if (!digest) {
    log().debug("Cannot hash %s: %s", name, digest.error());
    defect = std::string(kMissing);
  } else if (*digest != found.entry.sha1) {
    defect = std::string(kDamaged);
  } else {
    defect = std::string();
    found.confStat = stat;
  }
  return *defect;
}

const BackupHistory::Entry* BackupHistory::newestExcept(
    const std::string& adom, const std::string& device,
    const std::function<bool(std::uint64_t)>& skip, std::uint64_t* bestTime) {
  const std::string stem = orvlib::backupStem(adom, device);
  Group* group = sortedGroup(stem);
  if (group == nullptr) return nullptr;
  const Entry* best = nullptr;
  // Newest name first; on equal Downloaded times the newer name (met first) wins.
  for (std::uint32_t packed : group->times) {
    const std::uint64_t time = unpackTime(packed);
    if (best != nullptr && orvlib::stampSecondsAsUtc(time) + kStampTolerance < best->downloaded) {
      break;
    }
    if (skip && skip(time)) continue;
    const Reading& found = reading(stem, *group, time);
    if (!found.belongsTo(adom, device)) continue;
    if (best == nullptr || found.entry.downloaded > best->downloaded) {
      best = &found.entry;
      if (bestTime != nullptr) *bestTime = time;
    }
  }
  return best;
}

const BackupHistory::Entry* BackupHistory::newest(const std::string& adom,
                                                  const std::string& device) {
  return newestExcept(adom, device, {});
}

BackupHistory::Basis BackupHistory::basis(const std::string& adom, const std::string& device) {
  Basis basis;
  std::vector<std::uint64_t> passed;
  auto skip = [&](std::uint64_t time) {
    return std::find(passed.begin(), passed.end(), time) != passed.end();
  };
  const std::string stem = orvlib::backupStem(adom, device);
  for (;;) {
    std::uint64_t time = 0;
    const Entry* candidate = newestExcept(adom, device, skip, &time);
    // Judged: its names packed again while the device waits for its files
    // to be flushed.
    if (candidate == nullptr) {
      if (Group* group = sortedGroup(stem)) {
        park(*group);
        freeze(*group);
      }
      return basis;
    }
    Group& group = *sortedGroup(stem);
    const std::string& defect = defectOf(adom, device, group.readings().at(time));
    if (defect.empty()) {
      basis.intact = candidate;
      park(group);
      freeze(group);
      return basis;
    }
    basis.defective.emplace_back(candidate->stamp, defect);
    passed.push_back(time);
  }
}

void BackupHistory::add(const std::string& adom, const std::string& device, Entry entry) {
  const auto time = orvlib::stampTime(entry.stamp);
  if (!time) return;  // not a name of ours: nothing later would find it
  const std::string stem = orvlib::backupStem(adom, device);
  Group* group = sortedGroup(stem);
  if (group == nullptr) {
    group = &groups_.emplace(stem, Group{}).first->second;
    group->sorted = true;
    group->used = true;
  }
  const std::uint32_t packed = packTime(*time);
  auto at = std::lower_bound(group->times.begin(), group->times.end(), packed, std::greater<>());
  if (at == group->times.end() || *at != packed) {
    // One more, not twice as many: the scan left each group's times exactly sized.
    if (group->times.size() == group->times.capacity()) {
      const auto offset = at - group->times.begin();
      group->times.reserve(group->times.size() + 1);
      at = group->times.begin() + offset;
    }
    group->times.insert(at, packed);
  }
  Reading& slot = group->readings()[*time];
  slot = Reading{};
  slot.valid = true;
  slot.adom = adom;
  slot.device = device;
  slot.defect = std::string();  // just written and hashed as it was received
  // Written by this run a moment ago: its stat data are those of what it wrote.
  slot.metaStat =
      statDigestOf(orvlib::backupMetadataFileName(adom, device, entry.stamp), folderFd_.get());
  slot.confStat =
      statDigestOf(orvlib::backupConfigFileName(adom, device, entry.stamp), folderFd_.get());
  slot.entry = std::move(entry);
}

std::optional<BackupIndex::Record> BackupHistory::recordOf(std::uint64_t time,
                                                           const Reading& found) {
  if (!found.valid || found.metaStat == 0 || !found.defect || !found.defect->empty() ||
      found.confStat == 0) {
    return std::nullopt;
  }
  // Intact: its SHA-1 is the 40 digits the configuration hashed to.
  BackupIndex::Record record{time,           found.entry.downloaded, {}, found.adom, found.device,
                             found.metaStat, found.confStat};
  if (found.entry.sha1.size() != record.sha1.size()) return std::nullopt;
  found.entry.sha1.copy(record.sha1.data(), record.sha1.size());
  return record;
}

// The pairs verified now, and those the earlier index knew that this run did
// not find otherwise; the files no longer there drop out.
void BackupHistory::emit(const std::string& stem, Group& group) {
  if (!index_.present() && pairs_ < kIndexMinPairs) return;
  thaw(group);
  if (!group.sorted) {
    std::sort(group.times.begin(), group.times.end(), std::greater<>());
    group.sorted = true;
  }
  if (group.parked && !group.indexRead && index_.journaling()) return emitChanges(stem, group);
  std::string records;
  std::size_t count = 0;
  // Oldest first, as a section holds them; what was known and is unchanged
  // goes back as the bytes it was.
  for (auto at = group.times.rbegin(); at != group.times.rend(); ++at) {
    const std::uint64_t time = unpackTime(*at);
    const std::string_view known = stored(stem, group).bytes(time);
    auto read = group.readings().find(time);
    const bool same =
        read == group.readings().end() || (!read->second.defect && read->second.fromIndex);
    if (same) {
      if (!known.empty()) {
        records.append(known);
        ++count;
      }
      continue;
    }
    if (auto record = recordOf(time, read->second)) {
      BackupIndex::encode(records, *record);
      ++count;
    }
  }
  index_.put(stem, count, records, &stored(stem, group));
}

// The journal's entry from what the judgement left of the section: the records that
// stayed as they were need not be read again.
void BackupHistory::emitChanges(const std::string& stem, Group& group) {
  std::string records;
  std::size_t count = 0;
  for (const auto& [time, found] : group.readings()) {
    if (!found.defect && found.fromIndex) continue;
    if (!std::binary_search(group.times.begin(), group.times.end(), packTime(time),
                            std::greater<>())) {
      continue;
    }
    // Not intact: in `gone` when the section held it.
    auto record = recordOf(time, found);
    if (!record) continue;
    // Taken from the index and found as it recorded: the same record.
    if (found.fromIndex && found.confStat == found.indexedConf) continue;
    BackupIndex::encode(records, *record);
    ++count;
  }
  index_.amend(stem, count, records, group.gone());
}

void BackupHistory::release(const std::string& adom, const std::string& device) {
  // The watch's queue is bounded: read it now and then.
  if (++undrained_ >= 64) drainWatch();
  const std::string stem = orvlib::backupStem(adom, device);
  auto found = groups_.find(stem);
  if (found == groups_.end()) return;
  Group& group = found->second;
  if (group.released || (!group.indexRead && !group.hasReadings())) return;
  emit(stem, group);
  group.released = true;
  group.indexRead = true;
  group.parked = false;
  takeInLater(group);
  group.work.reset();
  freeze(group);
}

void BackupHistory::saveIndex() {
  for (auto& [stem, group] : groups_) {
    if (!group.released && (group.indexRead || group.hasReadings())) emit(stem, group);
  }
  // Written whole, the index keeps no stem whose files are all gone.
  auto inFolder = [this](std::string_view stem) { return groups_.contains(stem); };
  if (auto saved = index_.save(inFolder); !saved) {
    log().debug("Cannot write the backup index: %s", saved.error());
  }
  saveListing();
}

}  // namespace orvcli
