/*
 * Turns the command line into one backup run and the outcome of that run into an exit status.
 * parseParameters copies the parsed option values into members and `options`, and Do passes them,
 * together with the global ADOM, to getConfigs. Do uses the client stored by init, so both init
 * and parseParameters have to run first.
 */
#include "orv-cli/cmd_get_configs.hpp"

#include "orv-cli/backup_driver.hpp"
#include "orvanelib/liblog.hpp"
#include "util/flagset.hpp"
#include "util/interrupt.hpp"

namespace orvcli {

void commandGetConfigs::parseParameters(const std::vector<std::string>& args) {
  util::FlagSet flags = newFlagSet(args);
  // Set before parse because -h prints the usage text from inside parse.
  describeUsage(flags);
  // The references are bound to values that parse fills in later, so the members can be assigned
  // only after it.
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
  (void)flags.parse(args);  // ExitOnError: a rejected option ends the process

  if (!deviceFlag.empty() && !snFlag.empty()) {
    refuse(flags, "Parameters -device and -sn are mutually exclusive!\n\n");
  }
  // Batches need at least one device each.
  if (sizeFlag < 1) refuse(flags, "Parameter -size must be at least 1!\n\n");
  if (parallelFlag < 1) refuse(flags, "Parameter -parallel must be at least 1!\n\n");
  if (keepFlag < 0) refuse(flags, "Parameter -keep must not be negative!\n\n");
  device = deviceFlag;
  sn = snFlag;
  dir = dirFlag;
  batch = sizeFlag;
  options.onlyChanged = onlyChangedFlag;
  options.keep = keepFlag;
  options.parallel = parallelFlag;
}

int commandGetConfigs::Do() {
  auto done = getConfigs(client(), context().adom, device, sn, dir, batch, options);
  if (!done) {
    orvlib::log().critical("%s", done.error());
    return 1;
  }
  // Tested before the failure counts, so a run that was broken off reports the interrupt status
  // even when some devices had failed by then.
  if (done->interrupted) return util::interruptStatus();
  // An offline device is not a failure of the run; a connected one not saved is.
  if (done->failed > 0 || !done->failedAdoms.empty()) return 1;
  // -device or -sn that matched nothing (logged by the driver).
  if (done->selected == 0 && (!device.empty() || !sn.empty())) return 1;
  // Also reached when no device was selected without -device or -sn: an empty ADOM is not an
  // error.
  return 0;
}

}  // namespace orvcli
