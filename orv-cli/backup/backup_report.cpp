#include "orv-cli/backup/backup_report.hpp"

#include <utility>

namespace orvcli {

namespace json = boost::json;

RunReport backupReport(const RunRecord& run) {
  RunReport report;
  report.command = "getConfigs";
  report.server = run.server;
  report.start = run.start;
  report.end = run.end;
  report.status = run.status;
  report.interrupted = run.interrupted;
  report.error = run.error;
  report.summary["devices"] = run.devices.size();
  for (RecordOutcome outcome : {RecordOutcome::Saved, RecordOutcome::Unchanged,
                                RecordOutcome::Failed, RecordOutcome::NotConnected}) {
    report.summary[outcomeName(outcome)] = run.count(outcome);
  }
  for (const DeviceRecord& device : run.devices) {
    json::array files;
    for (const auto& file : device.files) files.emplace_back(file);
    json::object record{{"kind", "device"},
                        {"adom", device.adom},
                        {"name", device.name},
                        {"serial", device.serial},
                        {"outcome", outcomeName(device.outcome)},
                        {"reason", textOrNull(device.reason)},
                        {"sha1", textOrNull(device.sha1)},
                        {"files", std::move(files)}};
    if (device.onlySecretsDiffer) record["only_secrets_differ"] = true;
    report.records.push_back(std::move(record));
  }
  return report;
}

}  // namespace orvcli
