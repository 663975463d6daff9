/*
 * Merges the tallies of a run's parts into one total and words the totals for the log.
 */
#include "orv-cli/backup/backup_outcome.hpp"

#include "util/gofmt.hpp"

namespace orvcli {

// interrupted and stoppedBy are not merged: the left side keeps its own, and runBatches sets them
// on the total just before it returns.
BackupTally& BackupTally::operator+=(const BackupTally& o) {
  selected += o.selected;
  saved += o.saved;
  notConnected += o.notConnected;
  failed += o.failed;
  changed += o.changed;
  unchanged += o.unchanged;
  first += o.first;
  skippedUnchanged += o.skippedUnchanged;
  onlySecretsDiffer += o.onlySecretsDiffer;
  bytesSaved += o.bytesSaved;
  // Records are appended, so they stay in handling order only if the tallies are added in that
  // order.
  devices.insert(devices.end(), o.devices.begin(), o.devices.end());
  failedAdoms.insert(failedAdoms.end(), o.failedAdoms.begin(), o.failedAdoms.end());
  return *this;
}

std::string summaryLine(const BackupTally& t) {
  std::string line = util::goSprintf(
      "Backup summary: selected %d, saved %d, not connected %d, failed %d, changed %d, "
      "unchanged %d, first backups %d",
      t.selected, t.saved, t.notConnected, t.failed, t.changed, t.unchanged, t.first);
  if (!t.failedAdoms.empty())
    line += util::goSprintf(", ADOMs not listed %d", t.failedAdoms.size());
  return line;
}

std::string onlySecretsLine(std::size_t count) {
  return util::goSprintf(
      "%d configurations differed from their last backup only in their encrypted secrets "
      "(encrypted afresh on every export); -ignore-secrets counts them as unchanged",
      count);
}

}  // namespace orvcli
