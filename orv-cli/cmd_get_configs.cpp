#include "orv-cli/cmd_get_configs.hpp"

#include <iostream>
#include <memory>

#include "orv-cli/commands.hpp"
#include "orv-cli/frontend.hpp"
#include "orv-cli/backup_driver.hpp"
#include "orvanelib/liblog.hpp"
#include "util/exit.hpp"
#include "util/flagset.hpp"

namespace orvcli {

void commandGetConfigs::parseParameters(const std::vector<std::string>& args) {
  orvlib::log().trace("getConfigs: parsing parameters: %v", args);
  util::FlagSet flags("getConfigs", util::ErrorHandling::ExitOnError, std::cerr);
  auto standardUsage = [&flags] {
    flags.Output() << "Usage of " << flags.Name() << ":\n";
    flags.PrintDefaults();
  };
  flags.SetUsage([&] {
    flags.Output() << meta.Long << "\n\n";
    standardUsage();
  });
  std::string& deviceFlag =
      flags.String("device", "", "Device name (regexp or string) to fetch config");
  std::string& snFlag =
      flags.String("sn", "", "Device serial number (regexp or string) to fetch config");
  std::string& dirFlag =
      flags.String("directory", ".", "Directory where to store downloaded config files");
  std::int64_t& sizeFlag = flags.Int("size", 10, "Number of Vexors to query at a time");
  bool& onlyChangedFlag = flags.Bool(
      "only-changed", false, "Write no files for a configuration unchanged since the last backup");
  std::int64_t& parallelFlag = flags.Int(
      "parallel", 1, "Number of batch requests in flight at once, each on its own connection");
  std::int64_t& keepFlag = flags.Int(
      "keep", 0, "Number of newest backups to keep per device, older ones are deleted (0 keeps all)");
  (void)flags.Parse(args);  // ExitOnError: a rejected option ends the process

  if (!deviceFlag.empty() && !snFlag.empty()) {
    flags.Output() << "Parameters -device and -sn are mutually exclusive!\n\n";
    standardUsage();
    util::exitProcess(1);
  }
  // Batches need at least one device each.
  if (sizeFlag < 1) {
    flags.Output() << "Parameter -size must be at least 1!\n\n";
    standardUsage();
    util::exitProcess(1);
  }
  if (parallelFlag < 1) {
    flags.Output() << "Parameter -parallel must be at least 1!\n\n";
    standardUsage();
    util::exitProcess(1);
  }
  if (keepFlag < 0) {
    flags.Output() << "Parameter -keep must not be negative!\n\n";
    standardUsage();
    util::exitProcess(1);
  }
  options.onlyChanged = onlyChangedFlag;
  options.keep = keepFlag;
  options.parallel = parallelFlag;
  device = deviceFlag;
  sn = snFlag;
  dir = dirFlag;
  batch = sizeFlag;
}

void commandGetConfigs::init(orvlib::OrvaneClient& c, orvlib::Auth& a) {
  client = &c;
  auth = &a;
}

void commandGetConfigs::Do() {
  auto done = getConfigs(*client, globalOptions().adom, device, sn, dir, batch, options);
  if (!done) {
    orvlib::log().critical("%s", done.error());
    util::exitProcess(1);
  }
  // An offline device is not a failure of the run; a connected one not saved is.
  if (done->failed > 0) util::exitProcess(1);
}

void registerGetConfigs() {
  orvlib::log().trace("getConfigs: registering myself");
  auto command = std::make_unique<commandGetConfigs>();
  command->meta = commandInfo{"getConfigs", "Retrieve config files from Vexors reachable by Orvane",
                              "Retrieve config files from Vexors via Orvane.\n\nTunnel between "
                              "Vexor and Orvane must be up for this to work.",
                              command.get()};
  registerCommand(command->meta.name, command->meta.Short, command->meta.Long, std::move(command));
}

}  // namespace orvcli
