#include "orv-cli/backup/cmd_get_configs.hpp"

#include <optional>

#include "orv-cli/backup/backup_driver.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/flagset.hpp"
#include "util/interrupt.hpp"

namespace orvcli {

std::optional<int> CommandGetConfigs::parseParameters(const std::vector<std::string>& args) {
  util::FlagSet flags = newFlagSet(args);
  describeUsage(flags);
  std::string& deviceFlag =
      flags.stringFlag("device", "", "Device name (regexp or string) to fetch config");
  std::string& snFlag =
      flags.stringFlag("sn", "", "Device serial number (regexp or string) to fetch config");
  std::string& dirFlag =
      flags.stringFlag("directory", ".", "Directory where to store downloaded config files");
  std::int64_t& sizeFlag = flags.intFlag("size", 10, "Number of Vexors to query at a time");
  bool& onlyChangedFlag = flags.boolFlag(
      "only-changed", false, "Write no files for a configuration unchanged since the last backup");
  std::int64_t& parallelFlag = flags.intFlag(
      "parallel", 1, "Number of batch requests in flight at once, each on its own connection");
  std::int64_t& keepFlag = flags.intFlag(
      "keep", 0,
      "Number of newest backups to keep per device, older ones are deleted (0 keeps all)");
  std::string& reportFlag = flags.stringFlag(
      "report", "", "File to write the run's report to, as JSON (- for standard output)");
  std::string& metricsFlag = flags.stringFlag(
      "metrics", "", "File to write the run's outcome to, in the Prometheus text format");
  std::string& gitFlag = flags.stringFlag(
      "git", "", "Git repository (created if missing) of each device's latest configuration");
  bool& noFilesFlag =
      flags.boolFlag("no-files", false, "With -git, write no files into the -directory folder");
  if (auto parsed = flags.parse(args); !parsed) return flags.failureStatus(parsed.error());

  if (!deviceFlag.empty() && !snFlag.empty()) {
    return refuse(flags, "Parameters -device and -sn are mutually exclusive!\n\n");
  }
  // Batches need at least one device each.
  if (sizeFlag < 1) return rejectValue(flags, "Parameter -size must be at least 1!\n\n");
  // The one check of -parallel: the batch loop takes it as given.
  if (parallelFlag < 1) return rejectValue(flags, "Parameter -parallel must be at least 1!\n\n");
  if (keepFlag < 0) return rejectValue(flags, "Parameter -keep must not be negative!\n\n");
  if (noFilesFlag && gitFlag.empty()) return refuse(flags, "Parameter -no-files needs -git!\n\n");
  device = deviceFlag;
  sn = snFlag;
  dir = dirFlag;
  batch = sizeFlag;
  options.onlyChanged = onlyChangedFlag;
  options.keep = keepFlag;
  options.parallel = parallelFlag;
  outputs = {reportFlag, metricsFlag, gitFlag, noFilesFlag};
  return std::nullopt;
}

int CommandGetConfigs::execute() {
  // The report, metrics and history, when asked for, see every ending below.
  std::optional<BackupRunOutputs> extra;
  if (outputs.any()) {
    extra.emplace(outputs, client().Config.FwTarget, dir, context().out);
    if (auto opened = extra->open(); !opened) {
      orvlib::log().critical("%s", opened.error());
      return extra->finish(1, false, opened.error().text);
    }
    options.observer = &extra->observer();
    options.noFiles = outputs.noFiles;
  }
  auto done = getConfigs(client(), context().adom, device, sn, dir, batch, options);
  int status = 0;
  if (!done) {
    orvlib::log().critical("%s", done.error());
    status = 1;
  } else if (done->interrupted) {
    status = util::interruptStatus();
  } else if (done->failed > 0 || !done->failedAdoms.empty()) {
    // An offline device is not a failure of the run; a connected one not saved is.
    status = 1;
  } else if (done->selected == 0 && (!device.empty() || !sn.empty())) {
    status = 1;  // -device or -sn that matched nothing (logged by the driver)
  }
  if (extra) {
    status = extra->finish(status, done && done->interrupted, done ? "" : done.error().text);
  }
  return status;
}

}  // namespace orvcli
