// The run report of getConfigs, built from the run's record.
#pragma once

#include <iosfwd>
#include <string>

#include "orv-cli/run_report.hpp"
#include "orvanelib/archive/run_record.hpp"
#include "util/error.hpp"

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

// One device's record in that report; its file names that are not absolute
// are joined to the run's folder.
boost::json::object deviceReportRecord(const DeviceRecord& device, const RunRecord& run);

// Writes the report of `run` as writeRunReport would write
// renderRunReport(backupReport(run)), one record at a time: a fleet's
// records are not all held as one document.
util::Result<void> writeBackupReport(const std::string& target, const RunRecord& run,
                                     std::ostream& out);

}  // namespace orvcli
