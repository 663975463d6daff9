/*
 * Keeps an index of the earlier backups in a folder, built from the names of the metadata files
 * and completed by reading a file only when its content is needed. Names are grouped by their
 * "<adom>-<device>" stem, and each stamp becomes a number whose order is the order in time. A stem
 * can stand for more than one device, because both parts may contain dashes, so newest and prune
 * settle ownership by the ADOM and device written inside the file. What was read, or failed to be
 * read, is remembered in the group, and add enters a new pair without reading it back.
 */
#include "orv-cli/backup_history.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "orvanelib/backup_metadata.hpp"
#include "orvanelib/liblog.hpp"
#include "util/file.hpp"
#include "util/gofmt.hpp"

namespace orvcli {

using orvlib::log;

namespace {

// Metadata files are small; anything larger is not one of ours.
constexpr std::size_t kMaxMetadataBytes = 64 * 1024;

constexpr std::string_view kMetadataEnding = ".xml";
constexpr std::size_t kStampSize = 12;

// A stamp is local time of whatever zone the run had, while Downloaded is
// Unix time: reading the stamp as UTC is off by the zone's offset (-12 h to
// +14 h). A file whose name reads more than this before the best Downloaded
// time seen cannot be newer, with room to spare for zone changes between runs.
constexpr long long kStampTolerance = 2 * 86400;

// Does no checks of its own: both positions must exist and hold digits, which stampTime makes sure
// of first.
int digitsAt(std::string_view text, std::size_t pos) {
  return (text[pos] - '0') * 10 + (text[pos + 1] - '0');
}

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long daysFromCivil(long long year, unsigned month, unsigned day) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end.
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years, or 146097 days. Taking 399 off a negative year makes the division round
  // down instead of towards zero.
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // March becomes month 0 and February month 11. Adding -3 to an unsigned month wraps around and
  // still gives the right small number. The factor 153/5 spreads the 31 and 30 day months: April 1
  // gives (153 + 2) / 5 = 31.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // The constant moves day 0 to the Unix epoch. For 1970-01-01 the era is 4 and dayOfEra 135080,
  // and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

// The name's time read as UTC, in Unix seconds.
long long secondsAsUtc(std::uint64_t time) {
  const auto part = [&](std::uint64_t scale, std::uint64_t range) {
    return static_cast<unsigned>(time / scale % range);
  };
  // The packed time 19700102000130 splits into day 1 after the epoch and 90 seconds, giving 86490.
  const long long days = daysFromCivil(static_cast<long long>(time / 10'000'000'000ULL),
                                       part(100'000'000, 100), part(1'000'000, 100));
  return days * 86400 + part(10'000, 100) * 3600LL + part(100, 100) * 60LL + part(1, 100);
}

// "<stem>-<stamp>.xml": the stem and the stamp's time, or nullopt.
std::optional<std::pair<std::string_view, std::uint64_t>> splitMetadataName(
    std::string_view name) {
  // The stem holds at least an ADOM, a dash and a device.
  constexpr std::size_t kTail = 1 + kStampSize + kMetadataEnding.size();
  // The tail takes 1 + 12 + 4 = 17 characters and the shortest stem 3, so names under 20 are
  // refused. The index and substr calls below rely on this length.
  if (name.size() < 3 + kTail || !name.ends_with(kMetadataEnding)) return std::nullopt;
  if (name[name.size() - kTail] != '-') return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kTail);
  // The search starts at 1 so that the ADOM has at least one character. This only proves that a
  // split exists; which dash is the real border cannot be told from the name.
  const std::size_t dash = stem.find('-', 1);
  if (dash == std::string_view::npos || dash + 1 == stem.size()) return std::nullopt;
  auto time = stampTime(name.substr(name.size() - kTail + 1, kStampSize));
  if (!time) return std::nullopt;
  // The stem is a view into `name`, so a caller that keeps it must copy it.
  return std::make_pair(stem, *time);
}

// Reverses splitMetadataName, which is why a group needs to store only the times and not the file
// names.
std::string metadataName(std::string_view stem, std::uint64_t time) {
  return util::goSprintf("%s-%s%s", stem, stampText(time), kMetadataEnding);
}

}  // namespace

// A stamp reads month, day, two-digit year, hour, minute, second, so stamps do not sort by time as
// text. The result is packed with the year first: "010270000130" becomes 19700102000130.
std::optional<std::uint64_t> stampTime(std::string_view stamp) {
  if (stamp.size() != kStampSize || !allDigits(stamp)) return std::nullopt;
  const int month = digitsAt(stamp, 0);
  const int day = digitsAt(stamp, 2);
  const int shortYear = digitsAt(stamp, 4);
  const int hour = digitsAt(stamp, 6);
  const int minute = digitsAt(stamp, 8);
  const int second = digitsAt(stamp, 10);
  // Two-digit years as POSIX strptime reads them.
  const int year = shortYear >= 69 ? 1900 + shortYear : 2000 + shortYear;
  // The month is tested before daysInMonth is called with it; the short-circuit keeps a month of 0
  // or 13 away from its table.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;  // 60: a leap second
  return ((((static_cast<std::uint64_t>(year) * 100 + month) * 100 + day) * 100 + hour) * 100 +
          minute) * 100 + second;
}

// Gives back the twelve digits stampTime read. Only the last two digits of the year are kept, so
// 1970 is written as 70.
std::string stampText(std::uint64_t time) {
  const auto part = [&](std::uint64_t scale) { return time / scale % 100; };
  return util::goSprintf("%02d%02d%02d%02d%02d%02d", part(100'000'000), part(1'000'000),
                         part(10'000'000'000ULL), part(10'000), part(100), part(1));
}

BackupHistory BackupHistory::scanDirectory(const std::string& folder) {
  BackupHistory history;
  history.folder_ = folder;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) {
    // An unreadable folder is not an error: the history is merely empty, and add can still fill
    // it.
    log().debug("Cannot read the output folder for earlier backups: %s", std::strerror(errno));
    return history;
  }
  while (const dirent* item = ::readdir(listing.get())) {
    const std::string_view name = item->d_name;
    // Only metadata files are indexed. Configuration files and anything else in the folder are
    // passed over without a message.
    if (!name.ends_with(kMetadataEnding)) continue;
    auto split = splitMetadataName(name);
    if (!split) {
      log().debug("Ignoring file %s: its name is not that of a backup", name);
      continue;
    }
    auto group = history.groups_.find(split->first);
    if (group == history.groups_.end()) {
      // The key is a copy, because the stem still points into the directory entry, which the next
      // readdir may overwrite.
      group = history.groups_.emplace(std::string(split->first), Group{}).first;
    }
    group->second.times.push_back(split->second);
  }
  return history;
}

std::string BackupHistory::pathOf(const std::string& name) const {
  return folder_ == "." ? name : folder_ + "/" + name;
}

BackupHistory::Group* BackupHistory::sortedGroup(const std::string& stem) {
  auto found = groups_.find(stem);
  if (found == groups_.end()) return nullptr;
  Group& group = found->second;
  // Sorted at first use, newest first, so stems nobody asks about cost nothing. add keeps the
  // order afterwards.
  if (!group.sorted) {
    std::sort(group.times.begin(), group.times.end(), std::greater<>());
    group.sorted = true;
  }
  return &group;
}

const BackupHistory::Reading& BackupHistory::reading(const std::string& stem, Group& group,
                                                     std::uint64_t time) {
  // The slot is made before the file is read, so a file that fails stays as an invalid reading and
  // is not tried again. newest holds a pointer to one entry while others are added, so `readings`
  // needs a container whose elements do not move.
  auto [slot, fresh] = group.readings.try_emplace(time);
  Reading& result = slot->second;
  if (!fresh) return result;
  ++filesRead_;
  const std::string name = metadataName(stem, time);
  auto content = util::readFile(pathOf(name), kMaxMetadataBytes);
  if (!content) {
    log().debug("Ignoring file %s: %s", name, content.error());
    return result;
  }
  auto meta = orvlib::parseBackupMetadata(*content);
  if (!meta) {
    log().debug("Ignoring file %s: %s", name, meta.error());
    return result;
  }
  // Catches a file that was renamed or copied under another device's name. ADOM "a-b" with device
  // "c" and ADOM "a" with device "b-c" both give "a-b-c" and pass here; belongsTo tells them
  // apart.
  if (util::goSprintf("%s-%s", meta->Adom, meta->Device) != stem) {
    log().debug("Ignoring file %s: its name is not that of a backup of %s (%s)", name,
                meta->Device, meta->Adom);
    return result;
  }
  result.valid = true;
  result.entry = Entry{stampText(time), std::stoll(meta->Downloaded), std::move(meta->Sha1)};
  result.adom = std::move(meta->Adom);
  result.device = std::move(meta->Device);
  return result;
}

const BackupHistory::Entry* BackupHistory::newest(const std::string& adom,
                                                  const std::string& device) {
  const std::string stem = util::goSprintf("%s-%s", adom, device);
  Group* group = sortedGroup(stem);
  if (group == nullptr) return nullptr;
  const Entry* best = nullptr;
  // Newest name first; on equal Downloaded times the newer name (met first) wins.
  for (std::size_t i = 0; i < group->times.size(); ++i) {
    const std::uint64_t time = group->times[i];
    // The times run from newest to oldest, so once one is too old all the rest are. With a best
    // Downloaded of 1000000, a name reading as 827199 ends the search, as 827199 + 172800 is less,
    // while 827200 is still read.
    if (best != nullptr && secondsAsUtc(time) + kStampTolerance < best->downloaded) break;
    const Reading& found = reading(stem, *group, time);
    if (!found.belongsTo(adom, device)) continue;
    if (best == nullptr || found.entry.downloaded > best->downloaded) best = &found.entry;
  }
  // Null when no readable file belongs to the device. The entry stays inside the history, where
  // prune may erase it and add may overwrite it, so it must be used before either is called.
  return best;
}

void BackupHistory::add(const std::string& adom, const std::string& device, Entry entry) {
  const auto time = stampTime(entry.stamp);
  if (!time) return;  // not a name of ours: nothing later would find it
  const std::string stem = util::goSprintf("%s-%s", adom, device);
  Group* group = sortedGroup(stem);
  if (group == nullptr) {
    group = &groups_.emplace(stem, Group{}).first->second;
    // An empty group is already in order, and the mark lets later calls skip the sort.
    group->sorted = true;
  }
  // The comparison must be the one sortedGroup sorts by, or the binary search would look in the
  // wrong place.
  auto at = std::lower_bound(group->times.begin(), group->times.end(), *time, std::greater<>());
  if (at == group->times.end() || *at != *time) group->times.insert(at, *time);
  // Replaces whatever was known for this time. Two saves under the same stamp share their file
  // names, so the later one counts, also over an earlier failed reading.
  Reading& slot = group->readings[*time];
  slot.valid = true;
  slot.adom = adom;
  slot.device = device;
  slot.entry = std::move(entry);
}

// `keep` must be above 0 for any backup to stay. BackupOptions uses 0 for no pruning at all, so
// that value must not be passed on to here.
void BackupHistory::prune(const std::string& adom, const std::string& device, std::size_t keep) {
  const std::string stem = util::goSprintf("%s-%s", adom, device);
  Group* group = sortedGroup(stem);
  if (group == nullptr) return;
  std::vector<std::pair<std::uint64_t, long long>> pairs;  // name time, Downloaded
  for (std::uint64_t time : group->times) {
    // Each file of the stem is read, without the early stop of newest, because Downloaded and not
    // the name decides what is old. Another device's files under the same stem are neither counted
    // nor deleted.
    const Reading& found = reading(stem, *group, time);
    if (found.belongsTo(adom, device)) pairs.emplace_back(time, found.entry.downloaded);
  }
  if (pairs.size() <= keep) return;
  // Newest Downloaded first; on equal times the newer name stays.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // With keep 2 and Downloaded times 50, 40, 30 and 20, the pairs of 30 and 20 go.
  for (std::size_t i = keep; i < pairs.size(); ++i) {
    const std::string stamp = stampText(pairs[i].first);
    // The metadata file goes last: if the run ends between the two, the next scan still finds the
    // pair by it, and the configuration file already gone is passed over as ENOENT.
    for (const std::string& name : {orvlib::backupConfigFileName(adom, device, stamp),
                                    orvlib::backupMetadataFileName(adom, device, stamp)}) {
      if (::unlink(pathOf(name).c_str()) == 0) {
        log().info("Deleted old backup of device %s: %s", device, name);
      } else if (errno != ENOENT) {
        log().error("Fail to delete old backup file %s, error: %s", name, std::strerror(errno));
      }
    }
    // Forgotten even if a deletion failed. A metadata file left behind is found again by a later
    // scan.
    group->readings.erase(pairs[i].first);
  }
  // The kept pairs, and files that were not the device's, stay known.
  std::erase_if(group->times, [&](std::uint64_t time) {
    return !group->readings.contains(time);
  });
}

}  // namespace orvcli
