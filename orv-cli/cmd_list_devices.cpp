/*
 * Prints the managed devices of one or all ADOMs as an aligned table and can save them as a
 * workbook too. Do fetches the ADOM names, narrows them to the global -adom, and asks for the
 * devices of one ADOM after another through listDevices. Each device becomes one or more table
 * lines at once, while packed copies are collected for exportToExcel, which runs after the last
 * ADOM. The client set by init is used unchecked, so init has to come before Do.
 */
#include "orv-cli/cmd_list_devices.hpp"

#include <algorithm>
#include <deque>
#include <iostream>
#include <memory>

#include "orv-cli/commands.hpp"
#include "orv-cli/frontend.hpp"
#include "orv-cli/xlsx_export.hpp"
#include "orvanelib/devices.hpp"
#include "orvanelib/liblog.hpp"
#include "orvanelib/queries.hpp"
#include "util/exit.hpp"
#include "util/flagset.hpp"
#include "util/gojson.hpp"
#include "util/tabwriter.hpp"

namespace orvcli {

namespace {

using orvlib::DeviceRow;

// Serial number and role come apart from `row` because a cluster member's line repeats the
// cluster's row with only these two changed. The column order has to match kHeader.
void writeLine(util::TabWriter& table, const DeviceRow& row, std::string_view sn,
               std::string_view role, std::string_view build, std::string_view vdoms) {
  table.WriteAll(row.name, "\t", row.platform, "\t", sn, "\t", row.ip, "\t", row.adom, "\t",
                 row.version, "\t", build, "\t", row.haName, "\t", role, "\t", row.connStatus, "\t",
                 vdoms, "\n");
}

constexpr const char* kSkippedEntry = "Skipping a device entry of ADOM %s that is not an object";

// The rows of an ADOM. Only TRACE, which shows every record whole, needs the
// answer as a tree; otherwise the rows are read straight from the body.
util::Result<orvlib::DeviceList> listDevices(orvlib::OrvaneClient& client, const std::string& adom) {
  util::Logger& log = orvlib::log();
  if (!log.enabled(util::Level::Trace)) return orvlib::ListDeviceRowsInAdom(client, adom);
  auto answer = orvlib::ListDeviceInAdom(client, adom);
  if (!answer) return std::unexpected(answer.error());
  // The callback sees the records while the rows are being made, so a skipped entry is logged here
  // in its place among the traced ones; Do then leaves out its own message.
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

constexpr std::string_view kHeader =
    "Device name\tPlatform\tSN\tIP\tADOM\tVersion\tBuild\tHA Name\tHA Role\tConnection\tVDOMs\n";

}  // namespace

void commandListDevices::parseParameters(const std::vector<std::string>& args) {
  orvlib::log().trace("listDevices: parsing parameters: %v", args);
  util::FlagSet flags("listDevices", util::ErrorHandling::ExitOnError, std::cerr);
  // The closure reads meta.Long when the usage is printed, so `meta` has to be filled in before
  // the options are parsed.
  flags.SetUsage([&] {
    flags.Output() << meta.Long << "\n\n";
    flags.Output() << "Usage of " << flags.Name() << ":\n";
    flags.PrintDefaults();
  });
  bool& onlyMasterFlag = flags.Bool("only-master", false, "Shows only the masters for a cluster");
  std::string& excelFlag = flags.String("excel", "", "Excel file to save device list");
  (void)flags.Parse(args);  // ExitOnError: a rejected option ends the process
  onlyMaster = onlyMasterFlag;
  excel = excelFlag;
}

void commandListDevices::init(orvlib::OrvaneClient& c, orvlib::Auth& a) {
  // Only the addresses are kept: both objects stay with the caller and have to outlive this
  // command.
  client = &c;
  auth = &a;
}

void commandListDevices::Do() {
  util::Logger& log = orvlib::log();
  util::TabWriter table(std::cout);
  table.Write(kHeader);

  // A refused list would otherwise look like a server without ADOMs.
  auto answer = orvlib::GetAcceptedAdoms(*client);
  if (!answer) {
    log.critical("Cannot retrieve adoms : %s", answer.error());
    util::exitProcess(1);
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
  answer = {};  // the answer is not needed any more

  const std::string& wanted = globalOptions().adom;
  // The name has to match a listed ADOM exactly. With "root" and "lab" listed, "lab" shrinks the
  // list to that one, an unlisted name ends the process with status 1, and an empty one keeps
  // both.
  if (!wanted.empty()) {
    if (std::find(adoms.begin(), adoms.end(), wanted) == adoms.end()) {
      log.critical("The ADOM %s does not exists", wanted);
      util::exitProcess(1);
    }
    adoms = {wanted};
  }

  // Only what the workbook shows is kept, not the whole records.
  std::deque<PackedRow> exported;  // no reallocation peak while growing
  const bool tracing = log.enabled(util::Level::Trace);
  const bool exporting = !excel.empty();
  for (const auto& adom : adoms) {
    auto devices = listDevices(*client, adom);
    // Covers a request that gave no usable list; the verdict below covers an answer in which the
    // server refused. Either ends the process at the first ADOM concerned, so later ones are not
    // asked.
    if (!devices) {
      log.critical("List device error : %s", devices.error());
      util::exitProcess(1);
    }
    // A refused device list would otherwise silently leave the ADOM out.
    if (!devices->verdict) {
      log.critical("List device error : %s", devices->verdict.error());
      util::exitProcess(1);
    }
    for (auto& entry : devices->entries) {
      if (!entry) {
        if (!tracing) log.debug(kSkippedEntry, adom);  // traced: already said in order
        continue;
      }
      DeviceRow row = std::move(*entry);
      // Worked out once because the member lines below repeat both texts.
      const std::string build = orvlib::buildText(row);
      const std::string vdoms = orvlib::vdomColumn(row);
      writeLine(table, row, row.sn, orvlib::roleOf(row), build, vdoms);
      // A master with two member serials gives three lines, its own and two marked "slave"; with
      // -only-master it gives one.
      if (row.master && !onlyMaster) {
        for (const auto& sn : row.memberSns) writeLine(table, row, sn, "slave", build, vdoms);
      }
      // One packed row per device, without the member lines: exportToExcel gets onlyMaster and
      // expands the rows itself.
      if (exporting) exported.emplace_back(row);
    }
  }

  if (exporting) {
    if (auto saved = exportToExcel(exported, excel, onlyMaster); !saved) {
      log.error("Impossible to export to Excel: %s", saved.error());
    }
  }
  table.Flush();
}

void registerListDevices() {
  orvlib::log().trace("listDevices: registering myself");
  auto command = std::make_unique<commandListDevices>();
  // The record points back to the command object. The pointer survives handing over the
  // unique_ptr, as that moves ownership and not the object.
  command->meta =
      commandInfo{"listDevices", "List devices managed by Orvane (with possible Excel export)",
                  "List devices managed by Orvane (with possible Excel export).", command.get()};
  registerCommand(command->meta.name, command->meta.Short, command->meta.Long, std::move(command));
}

}  // namespace orvcli
