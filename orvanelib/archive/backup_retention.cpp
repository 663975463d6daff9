// Retention (-keep): which of a device's intact pairs stay, and the deletion
// of the others, by the tool's own names.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "orvanelib/archive/backup_history.hpp"
#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/gofmt.hpp"

namespace orvcli {

using orvlib::log;

namespace {

// Fewer files than this are looked at in turn: waking the helpers would cost more.
constexpr std::size_t kSharedFrom = 64;

}  // namespace

// Retention judges every pair: those the index knows are judged by their
// files' stat data, one call each, shared with a few helper threads.
std::vector<BackupHistory::Looked> BackupHistory::lookAtRecorded(
    const std::string& stem, Group& group, std::optional<std::uint64_t> skip) {
  std::vector<Looked> looked;
  for (std::uint32_t packed : group.times) {
    const std::uint64_t time = unpackTime(packed);
    if ((skip && time == *skip) || group.readings().contains(time)) continue;
    if (stored(stem, group).contains(time)) looked.push_back({time});
  }
  std::vector<std::string> names;
  names.reserve(looked.size() * 2);
  for (const Looked& pair : looked) {
    std::string name = std::string(stem).append("-").append(orvlib::stampText(pair.time));
    names.push_back(name + ".xml");
    names.push_back(std::move(name.append(".conf")));
  }
  std::vector<std::uint64_t> digests;
  if (names.size() < kSharedFrom) {
    for (const std::string& name : names) digests.push_back(statDigestOf(name, folderFd_.get()));
  } else {
    if (!lookup_) lookup_ = std::make_unique<StatLookup>(StatLookup::helpersForThisMachine());
    digests = lookup_->digests(folderFd_.get(), std::move(names));
  }
  for (std::size_t i = 0; i < looked.size(); ++i) {
    looked[i].meta = digests[2 * i];
    looked[i].conf = digests[2 * i + 1];
  }
  return looked;
}

void BackupHistory::prune(const std::string& adom, const std::string& device, std::size_t keep,
                          const std::string& ownStamp) {
  const std::string stem = orvlib::backupStem(adom, device);
  Group* group = sortedGroup(stem);
  if (group == nullptr) return;
  const auto ownTime = orvlib::stampTime(ownStamp);
  long long ownDownloaded = 0;
  if (ownTime) {
    if (auto own = group->readings().find(*ownTime); own != group->readings().end()) {
      ownDownloaded = own->second.entry.downloaded;
    }
  }
  struct Ranked {
    std::uint64_t time;
    long long downloaded;
    bool future;
  };
  std::vector<Ranked> ranked;
  std::vector<std::string> defective;
  std::vector<std::string> future;
  const std::vector<Looked> looked = lookAtRecorded(stem, *group, ownTime);
  auto next = looked.begin();
  for (std::uint32_t packed : group->times) {
    const std::uint64_t time = unpackTime(packed);
    if (ownTime && time == *ownTime) continue;
    // Looked at above (same order), or looked at now.
    std::optional<std::uint64_t> metaNow;
    std::optional<std::uint64_t> confNow;
    if (next != looked.end() && next->time == time) {
      metaNow = next->meta;
      confNow = next->conf;
      ++next;
    }
    Reading& found = reading(stem, *group, time, metaNow);
    if (found.unreadable) {
      defective.push_back(orvlib::stampText(time) + " (metadata unreadable)");
      continue;
    }
    if (!found.belongsTo(adom, device)) continue;
    if (const std::string& defect = defectOf(adom, device, found, confNow); !defect.empty()) {
      defective.push_back(util::goSprintf("%s (%s)", found.entry.stamp, defect));
      continue;
    }
    const bool later = found.entry.downloaded > ownDownloaded;
    if (later) future.push_back(found.entry.stamp);
    ranked.push_back({time, found.entry.downloaded, later});
  }
  if (!defective.empty()) {
    log().warning("Device %s (%s): earlier backups not intact, kept out of retention: %s", device,
                  adom, util::goSprintf("%v", defective));
  }
  if (!future.empty()) {
    log().warning(
        "Device %s (%s): backups dated after this run's own (clock skew), ranked below it: %s",
        device, adom, util::goSprintf("%v", future));
  }
  // The run's own pair is the first kept; pairs from a clock that was ahead
  // come after every other, then newest Downloaded first (newer name on ties).
  const std::size_t others = keep > 0 ? keep - 1 : 0;
  if (ranked.size() <= others) return;
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.future != b.future) return !a.future;
    return a.downloaded > b.downloaded;
  });
  for (std::size_t i = others; i < ranked.size(); ++i) {
    const std::string stamp = orvlib::stampText(ranked[i].time);
    for (const std::string& name : {orvlib::backupConfigFileName(adom, device, stamp),
                                    orvlib::backupMetadataFileName(adom, device, stamp)}) {
      if (::unlink(pathOf(name).c_str()) == 0) {
        log().info("Deleted old backup of device %s: %s", device, name);
      } else if (errno != ENOENT) {
        log().error("Fail to delete old backup file %s, error: %s", name, std::strerror(errno));
      }
    }
    group->readings().erase(ranked[i].time);
  }
  // The kept pairs, and files that were not the device's, stay known.
  std::erase_if(group->times, [&](std::uint32_t packed) {
    return !group->readings().contains(unpackTime(packed));
  });
}

}  // namespace orvcli
