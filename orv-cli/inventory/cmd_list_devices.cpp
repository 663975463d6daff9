#include "orv-cli/inventory/cmd_list_devices.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <ostream>

#include "orv-cli/inventory/xlsx_export.hpp"
#include "orv-cli/read_lanes.hpp"
#include "orvanelib/inventory/devices.hpp"
#include "orvanelib/inventory/queries.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "orvanelib/transport/session.hpp"
#include "util/file.hpp"
#include "util/flagset.hpp"
#include "util/gojson.hpp"
#include "util/interrupt.hpp"
#include "util/progress.hpp"
#include "util/tabwriter.hpp"

namespace orvcli {

namespace {

using orvlib::DeviceRow;

void writeLine(util::TabWriter& table, const DeviceRow& row, std::string_view sn,
               std::string_view role, std::string_view build, std::string_view vdoms) {
  const std::string_view cells[] = {row.name, row.platform,   sn,    row.ip,
                                    row.adom, row.version,    build, row.haName,
                                    role,     row.connStatus, vdoms};
  table.writeRow(cells);
}

constexpr const char* kSkippedEntry = "Skipping a device entry of ADOM %s that is not an object";

// The rows of an ADOM. Only TRACE, which shows every record whole, needs the
// answer as a tree; otherwise the rows are read straight from the body.
util::Result<orvlib::DeviceList> listDevices(orvlib::OrvaneClient& client,
                                             const std::string& adom) {
  util::Logger& log = orvlib::log();
  if (!log.enabled(util::Level::Trace)) return orvlib::ListDeviceRowsInAdom(client, adom);
  auto answer = orvlib::ListDeviceInAdom(client, adom);
  if (!answer) return std::unexpected(answer.error());
  return orvlib::deviceListOf(*answer, adom, [&](const boost::json::value& entry) {
    const auto* record = entry.if_object();
    if (!record) {
      log.debug(kSkippedEntry, adom);
      return;
    }
    log.trace(util::goJsonEncode(entry));
    log.trace("FLAG TYPE %s", util::goTypeName(record->if_contains("flags")));
  });
}

// Fewer ADOMs are listed quickly enough to need no progress line.
constexpr std::size_t kProgressMinAdoms = 4;

constexpr std::string_view kHeader =
    "Device name\tPlatform\tSN\tIP\tADOM\tVersion\tBuild\tHA Name\tHA Role\tConnection\tVDOMs\n";

}  // namespace

std::optional<int> CommandListDevices::parseParameters(const std::vector<std::string>& args) {
  util::FlagSet flags = newFlagSet(args);
  describeUsage(flags);
  bool& onlyMasterFlag =
      flags.boolFlag("only-master", false, "Shows only the masters for a cluster");
  std::string& excelFlag = flags.stringFlag("excel", "", "Excel file to save device list");
  std::string& formatFlag =
      flags.stringFlag("format", "table", "Output format: table, csv or json");
  std::int64_t& parallelFlag =
      flags.intFlag("parallel", 1, "Number of ADOMs read at once, each on its own connection");
  if (auto parsed = flags.parse(args); !parsed) return flags.failureStatus(parsed.error());
  if (formatFlag == "table") {
    format = ListFormat::Table;
  } else if (formatFlag == "csv") {
    format = ListFormat::Csv;
  } else if (formatFlag == "json") {
    format = ListFormat::Json;
  } else {
    flags.output() << "invalid value \"" << formatFlag
                   << "\" for flag -format: accepted values are table, csv, json\n";
    flags.usage();
    return 2;
  }
  if (parallelFlag < 1) {
    flags.output() << "Parameter -parallel must be at least 1!\n\n";
    flags.usage();
    return 2;
  }
  onlyMaster = onlyMasterFlag;
  excel = excelFlag;
  parallel = parallelFlag;
  return std::nullopt;
}

namespace {

// Where the listing lines go: the padded table (printed at the end), CSV
// records or a JSON array (both written as they come).
class LineSink {
 public:
  LineSink(ListFormat format, std::ostream& out) : format_(format), out_(out), table_(out) {
    if (format_ == ListFormat::Table) table_.write(kHeader);
    if (format_ == ListFormat::Csv) out_ << orvlib::csvRecord(orvlib::kDeviceColumns);
    if (format_ == ListFormat::Json) out_ << '[';
  }

  void add(const DeviceRow& row, std::string_view sn, std::string_view role, std::string_view build,
           std::string_view vdoms) {
    switch (format_) {
      case ListFormat::Table:
        writeLine(table_, row, sn, role, build, vdoms);
        break;
      case ListFormat::Csv:
        out_ << orvlib::csvLine({row, sn, role});
        break;
      case ListFormat::Json:
        out_ << (lines_ == 0 ? "\n" : ",\n")
             << boost::json::serialize(orvlib::jsonLine({row, sn, role}));
        break;
    }
    ++lines_;
  }

  void finish() {
    if (format_ == ListFormat::Table) table_.flush();
    if (format_ == ListFormat::Json) out_ << "\n]\n";
    out_.flush();
  }

 private:
  ListFormat format_;
  std::ostream& out_;
  util::TabWriter table_;
  std::size_t lines_ = 0;
};

// The ADOMs to list: the server's (those with a name), or only `wanted`;
// nothing when the list fails or `wanted` is not in it (logged at CRITICAL).
std::optional<std::vector<std::string>> adomsToList(orvlib::OrvaneClient& client,
                                                    const std::string& wanted) {
  util::Logger& log = orvlib::log();
  // A refused list would otherwise look like a server without ADOMs.
  auto answer = orvlib::GetAcceptedAdoms(client);
  if (!answer) {
    log.critical("Cannot retrieve adoms : %s", answer.error());
    return std::nullopt;
  }
  std::vector<std::string> adoms;
  for (auto& adom : orvlib::adomsOf(*answer)) {
    // An entry without a name cannot be asked for its devices.
    if (adom.Name.empty()) {
      log.debug("Skipping an ADOM without a name");
      continue;
    }
    adoms.push_back(std::move(adom.Name));
  }
  if (wanted.empty()) return adoms;
  if (std::find(adoms.begin(), adoms.end(), wanted) == adoms.end()) {
    log.critical("The ADOM %s does not exists", wanted);
    return std::nullopt;
  }
  return std::vector<std::string>{wanted};
}

// One ADOM's rows: each device (and each secondary HA member, unless
// `onlyMaster`) into the listing, and its workbook row when `exported`.
void writeDevices(std::vector<std::optional<DeviceRow>>& entries, const std::string& adom,
                  bool onlyMaster, LineSink& sink, std::deque<PackedRow>* exported) {
  util::Logger& log = orvlib::log();
  const bool tracing = log.enabled(util::Level::Trace);
  for (auto& entry : entries) {
    if (!entry) {
      if (!tracing) log.debug(kSkippedEntry, adom);  // traced: already said in order
      continue;
    }
    const DeviceRow& row = *entry;
    const std::string build = orvlib::buildText(row);
    const std::string vdoms = orvlib::vdomColumn(row);
    sink.add(row, row.sn, orvlib::roleOf(row), build, vdoms);
    if (row.master && !onlyMaster) {
      for (const auto& sn : row.memberSns) sink.add(row, sn, "slave", build, vdoms);
    }
    if (exported != nullptr) exported->emplace_back(row);
  }
}

}  // namespace

int CommandListDevices::execute() {
  util::Logger& log = orvlib::log();
  // Where the workbook goes is known to work before anything is listed.
  std::string workbook;
  if (!excel.empty()) {
    auto resolved = util::resolveOutputPath(excel);
    if (!resolved) {
      log.critical("-excel: %s", resolved.error());
      return 1;
    }
    workbook = std::move(*resolved);
  }
  auto selected = adomsToList(client(), context().adom);
  if (!selected) return 1;
  const std::vector<std::string> adoms = std::move(*selected);
  // Nothing is printed when the ADOM list fails.
  LineSink sink(format, context().out);

  // Only what the workbook shows is kept, not the whole records.
  std::deque<PackedRow> exported;  // no reallocation peak while growing
  const bool exporting = !excel.empty();
  bool failed = false;
  std::size_t listed = 0;
  util::ProgressLine progress(log, "ADOMs", adoms.size(), adoms.size() >= kProgressMinAdoms);
  const auto lanes = static_cast<std::size_t>(parallel);
  OrderedReads<util::Result<orvlib::DeviceList>> reads(
      client(), adoms.size(), LaneShape{lanes, 2 * lanes},
      [&adoms](orvlib::OrvaneClient& lane, std::size_t k, const std::atomic<bool>&) {
        return listDevices(lane, adoms[k]);
      });
  for (const auto& adom : adoms) {
    // What is listed so far is still printed; the front end ends the run.
    if (util::interruptRequested()) break;
    progress.update(listed);
    auto devices = reads.take(listed++);
    progress.makeRoomForOutput();
    // A refused or unreadable device list must not silently leave the ADOM
    // out, nor hide the other ADOMs.
    const util::Result<void> verdict =
        devices ? devices->verdict : util::Result<void>(std::unexpected(devices.error()));
    if (!verdict) {
      log.error("Cannot list the devices of ADOM %s: %s", adom, verdict.error());
      failed = true;
      // Without a session the ADOMs after it cannot be read either.
      if (orvlib::sessionLost(client())) break;
      continue;
    }
    writeDevices(devices->entries, adom, onlyMaster, sink, exporting ? &exported : nullptr);
  }
  progress.finish();

  if (exporting && (failed || util::interruptRequested())) {
    // A workbook of part of the list must not replace a complete one.
    log.error("The Excel file %s is not written: the device list is incomplete", excel);
    failed = true;
  } else if (exporting) {
    if (auto saved = exportToExcel(exported, workbook, onlyMaster); !saved) {
      log.error("Impossible to export to Excel: %s", saved.error());
      failed = true;
    }
  }
  sink.finish();
  return failed ? 1 : 0;
}

}  // namespace orvcli