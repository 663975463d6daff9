// The judgement of one received configuration against the earlier backups
// of its device in the folder: changed, unchanged, first, or changed because
// a newer copy is missing or damaged.
#pragma once

#include <string>

#include "orv-cli/backup/backup_batch.hpp"
#include "orv-cli/backup/backup_outcome.hpp"
#include "orvanelib/backup/backup.hpp"

namespace orvcli {

// Compares a received configuration with the newest intact earlier backup
// of its device, logs the verdict and counts it; true when it is unchanged.
// A newer copy that is missing or damaged makes it changed: the current
// configuration would otherwise exist nowhere on disk.
bool judgeChange(const orvlib::AdomDeviceTuple& device, const std::string& sha1, BackupRun& run,
                 BackupTally& tally, DeviceRecord& outcome);

}  // namespace orvcli
