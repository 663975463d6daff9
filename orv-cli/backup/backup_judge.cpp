/*
 * Sorts one received configuration into changed, unchanged or first backup, from what the run's
 * history holds on the device's earlier pairs. Defective copies are looked at first, then a
 * missing basis, then the SHA-1; the two texts are read only when the hashes differ or a diff
 * needs them. Each path raises one of the tally's three verdict counters, sets the matching change
 * on the device's record, and returns true for unchanged alone.
 */
#include "orv-cli/backup/backup_judge.hpp"

#include <optional>
#include <utility>

#include "orvanelib/archive/backup_diff.hpp"
#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/backup/config_secrets.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/file.hpp"

namespace orvcli {

using orvlib::AdomDeviceTuple;
using orvlib::log;
using Change = DeviceRecord::Change;

namespace {

// The earlier pair's configuration and the one received, whole; nullopt
// when either cannot be read (then nothing is taken as equal).
std::optional<std::pair<std::string, std::string>> readBoth(const BackupRun& run,
                                                            const AdomDeviceTuple& device,
                                                            const std::string& stamp) {
  const std::string earlier = orvlib::backupConfigFileName(device.Adom, device.Devicename, stamp);
  auto old = util::readFile(run.folder == "." ? earlier : run.folder + "/" + earlier);
  auto current = device.Config->content();
  if (!old || !current) return std::nullopt;
  return std::pair{std::move(*old), std::move(*current)};
}

// A configuration whose SHA-1 differs from its basis's: compared once more
// without its encrypted secrets (a device encrypts them afresh on every
// export), and shown in the night's diff. True when only secrets differ.
bool compareContent(const AdomDeviceTuple& device, const std::string& stamp, const BackupRun& run,
                    BackupTally& tally, DeviceRecord& outcome) {
  auto texts = readBoth(run, device, stamp);
  // An unreadable text leaves the counters and the diff untouched, and the false makes judgeChange
  // settle on changed.
  if (!texts) return false;
  const bool onlySecrets = orvlib::onlySecretsDiffer(texts->first, texts->second);
  // Counted whether or not ignoreSecrets is set; the diff gets no entry for such a device, even
  // when it ends up as changed.
  if (onlySecrets) {
    ++tally.onlySecretsDiffer;
    outcome.onlySecretsDiffer = true;
  } else if (run.options.diff != nullptr) {
    run.options.diff->changed(device.Adom, device.Devicename, texts->first, texts->second);
  }
  return onlySecrets;
}

}  // namespace

bool judgeChange(const AdomDeviceTuple& device, const std::string& sha1, BackupRun& run,
                 BackupTally& tally, DeviceRecord& outcome) {
  const BackupHistory::Basis basis = run.history->basis(device.Adom, device.Devicename);
  // The false is judgeChange's own result, so a path can end with this call.
  auto changed = [&] {
    ++tally.changed;
    outcome.change = Change::Changed;
    return false;
  };
  // One defective copy settles the verdict before any hash is compared: a SHA-1 equal to the
  // intact copy's still gives changed.
  if (!basis.defective.empty()) {
    const auto& [stamp, defect] = basis.defective.front();
    log().info("Device %s (%s): changed, the earlier copy %s is missing or damaged (%s)",
               device.Devicename, device.Adom, stamp, defect);
    if (run.options.diff == nullptr) return changed();
    if (basis.intact == nullptr) {
      run.options.diff->withoutBasis(device.Adom, device.Devicename);
    } else if (auto texts = readBoth(run, device, basis.intact->stamp)) {
      run.options.diff->changed(device.Adom, device.Devicename, texts->first, texts->second);
    }
    return changed();
  }
  if (basis.intact == nullptr) {
    log().info("Device %s (%s): first backup", device.Devicename, device.Adom);
    ++tally.first;
    outcome.change = Change::First;
    if (run.options.diff != nullptr) run.options.diff->first(device.Adom, device.Devicename);
    return false;
  }
  const bool same = basis.intact->sha1 == sha1;
  // Equal hashes skip compareContent, and with it both reads.
  const bool onlySecrets =
      !same && compareContent(device, basis.intact->stamp, run, tally, outcome);
  // When only secrets differ, ignoreSecrets decides: with it, unchanged goes up by 1 and the
  // result is true; without it, changed goes up by 1 and the result is false. onlySecretsDiffer
  // goes up by 1 either way.
  if (same || (onlySecrets && run.options.ignoreSecrets)) {
    if (same) {
      log().info("Device %s (%s): unchanged since %s", device.Devicename, device.Adom,
                 basis.intact->stamp);
    } else {
      log().info("Device %s (%s): unchanged since %s but for its encrypted secrets",
                 device.Devicename, device.Adom, basis.intact->stamp);
    }
    ++tally.unchanged;
    outcome.change = Change::Unchanged;
    return true;
  }
  log().info("Device %s (%s): changed since %s", device.Devicename, device.Adom,
             basis.intact->stamp);
  return changed();
}

}  // namespace orvcli
