/*
 * Turns a run's record into its JSON report, either whole in memory or written piece by piece.
 * Both ways take everything but the records from reportFrame and each record from
 * deviceReportRecord, so a change to either function reaches both outputs. The piecewise way puts
 * the records between the rendered frame's head and tail.
 */
#include "orv-cli/backup/backup_report.hpp"

#include <functional>
#include <utility>

#include "util/gojson.hpp"

namespace orvcli {

namespace json = boost::json;

boost::json::object deviceReportRecord(const DeviceRecord& device, const RunRecord& run) {
  json::array files;
  if (!device.folderStamp.empty()) {
    // With folder "/b", ADOM "root", name "fw1" and folder stamp "S", this lists
    // /b/root-fw1-S.conf and /b/root-fw1-S.xml.
    const std::string stem = run.folder + "/" + device.adom + "-" + device.name + "-";
    files.emplace_back(stem + device.folderStamp + ".conf");
    files.emplace_back(stem + device.folderStamp + ".xml");
  }
  for (const auto& file : device.files) {
    if (file.starts_with('/')) {
      files.emplace_back(file);
    } else {
      files.emplace_back(run.folder + "/" + file);
    }
  }
  if (device.inRepository) {
    // Repository paths carry no stamp, and the ADOM is a directory here rather than a name prefix.
    const std::string stem = run.repository + "/" + device.adom + "/" + device.name;
    files.emplace_back(stem + ".conf");
    files.emplace_back(stem + ".xml");
  }
  json::object record{{"kind", "device"},
                      {"adom", device.adom},
                      {"name", device.name},
                      {"serial", device.serial},
                      {"outcome", outcomeName(device.outcome)},
                      {"reason", textOrNull(device.reason)},
                      {"sha1", textOrNull(device.sha1)},
                      {"files", std::move(files)}};
  // The key is left out when false, so a reader has to take its absence as false.
  if (device.onlySecretsDiffer) record["only_secrets_differ"] = true;
  return record;
}

namespace {

// Everything of the report but its records.
RunReport reportFrame(const RunRecord& run) {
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
  return report;
}

}  // namespace

RunReport backupReport(const RunRecord& run) {
  RunReport report = reportFrame(run);
  for (const DeviceRecord& device : run.devices) {
    report.records.push_back(deviceReportRecord(device, run));
  }
  return report;
}

util::Result<void> writeBackupReport(const std::string& target, const RunRecord& run,
                                     std::ostream& out) {
  // The frame is rendered while its record list is still empty; the loop below supplies the
  // records.
  const ReportFrame frame = renderReportFrame(reportFrame(run));
  return writeRunReportPieces(
      target,
      [&](const std::function<void(std::string_view)>& write) {
        write(frame.head);
        // Commas go before every record but the first: three records come out as r1,r2,r3, and a
        // run without devices writes the head and tail alone.
        bool first = true;
        for (const DeviceRecord& device : run.devices) {
          if (!first) write(",");
          first = false;
          write(util::goJsonEncode(deviceReportRecord(device, run)));
        }
        write(frame.tail);
      },
      out);
}

}  // namespace orvcli
