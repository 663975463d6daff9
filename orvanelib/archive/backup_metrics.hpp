// The outcome of a getConfigs run in the Prometheus text exposition format
// (-metrics FILE), for the node exporter's textfile collector. Every metric
// is a gauge with a `server` label (the server's host:port):
//
//   zuvedur_backup_devices{server,outcome}            devices by outcome
//   zuvedur_backup_last_run_timestamp_seconds{server}  end of this run
//   zuvedur_backup_last_success_timestamp_seconds{server}
//       end of this run when it succeeded, else the value the file held for
//       the same server (0 when it held none)
//   zuvedur_backup_duration_seconds{server}            length of this run
//   zuvedur_backup_success{server}                     1 or 0
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvanelib/archive/run_record.hpp"
#include "util/error.hpp"

namespace orvcli {

// The file's text for `run`, with `lastSuccess` (Unix seconds) used when the
// run did not succeed.
std::string renderBackupMetrics(const RunRecord& run, double lastSuccess);

// The last-success time an earlier file says for `server`, when it holds one
// (a line as renderBackupMetrics writes it, with a finite value >= 0).
std::optional<double> lastSuccessIn(std::string_view text, std::string_view server);

// Reads the earlier file (missing or unreadable: no carried value), then
// replaces it whole (temporary file in its folder, then rename), mode 0644
// whatever the umask. Fails with "cannot write the metrics %s: %s".
util::Result<void> writeBackupMetrics(const std::string& path, const RunRecord& run);

}  // namespace orvcli
