// The getConfigs command: options, usage and the call of the backup driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orv-cli/backup/backup_driver.hpp"
#include "orv-cli/command_base.hpp"
#include "orv-cli/backup/run_outcome.hpp"

namespace orvcli {

class CommandGetConfigs final : public CommandBase {
 public:
  using CommandBase::CommandBase;

  std::string device;
  std::string sn;
  std::string dir;
  std::int64_t batch = 0;
  BackupOptions options;
  BackupOutputOptions outputs;

  // Options -device, -sn, -directory (default "."), -size (default 10),
  // -only-changed, -keep (default 0), -parallel (default 1), -report,
  // -metrics, -git, -no-files. Stops the run with status 0 after -h/-help,
  // 2 for a rejected option (also a value out of its range: -size or
  // -parallel below 1, -keep negative), 1 when both -device and -sn are
  // given or -no-files is given without -git.
  std::optional<int> parseParameters(const std::vector<std::string>& args) override;
  // Runs the driver with the -adom of the context; on its error logs the
  // text at CRITICAL and returns status 1, as when a selected,
  // connected device's configuration was not saved (also in the -git
  // repository only), or the report, metrics or commit failed. A run
  // stopped by an interrupt ends with the interrupt's status. The report and
  // the metrics are written on every one of these endings.
  int execute() override;
};

}  // namespace orvcli
