// The run report of getConfigs, built from the run's record.
#pragma once

#include "orv-cli/run_report.hpp"
#include "orvanelib/archive/run_record.hpp"

namespace orvcli {

// getConfigs: summary {"devices", "saved", "unchanged", "failed",
// "not-connected"}; one record per device considered: {"kind": "device",
// "adom", "name", "serial", "outcome", "reason" (text or null), "sha1" (text
// or null), "files" (absolute paths written)}. The summary counts these
// records: unlike the log's summary line (saved: configurations written;
// unchanged: equal to the last backup, written or not), "saved" is a new or
// changed configuration stored wherever the run was asked to store it and
// "unchanged" one equal to the last backup.
RunReport backupReport(const RunRecord& run);

}  // namespace orvcli
