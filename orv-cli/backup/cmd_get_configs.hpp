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
  std::string diff;  // -diff: a file, "-" for standard output; empty: none

  // Options -device, -sn, -directory (default "."), -size (default 10),
  // -only-changed, -keep (default 0), -parallel (default 1), -report,
  // -metrics, -git, -no-files, -ignore-secrets, -redact, -diff. Stops the run
  // with status 0 after -h/-help, 2 for a rejected option, 1 when both
  // -device and -sn are given, -size or -parallel is below 1, -keep
  // negative, -no-files or -redact given without -git, or -report and -diff
  // both write to standard output.
  std::optional<int> parseParameters(const std::vector<std::string>& args) override;
  // Runs the driver with the -adom of the context; on its error logs the
  // text at CRITICAL and returns status 1, as when a selected,
  // connected device's configuration was not saved (also in the -git
  // repository only), or the report, metrics or commit failed. A run
  // stopped by an interrupt ends with the interrupt's status. The report and
  // the metrics are written on every one of these endings.
  int execute() override;

 private:
  // Writes the night's diff where -diff names; false (logged) when it could
  // not be written.
  bool writeDiff(const std::string& text);
};

}  // namespace orvcli
