// The getConfigs command: options, usage and the call of the backup driver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orv-cli/backup/backup_driver.hpp"
#include "orv-cli/backup/run_outcome.hpp"
#include "orv-cli/command_base.hpp"

namespace orvcli {

class CommandGetConfigs final : public CommandBase {
 public:
  using CommandBase::CommandBase;
  ~CommandGetConfigs() override;

  std::string device;
  std::string sn;
  std::string dir;
  std::int64_t batch = 0;
  BackupOptions options;
  BackupOutputOptions outputs;
  std::string diff;  // -diff: a file, "-" for standard output; empty: none

  // Reads -report and -metrics (with the profile's options) so
  // that a run that ends before execute still writes its report and metrics.
  void foresee(const std::vector<std::string>& args) override;
  // Options -device, -sn, -directory (default "."), -size (default 10),
  // -only-changed, -keep (default 0), -parallel (default 1), -report,
  // -metrics, -git, -no-files, -ignore-secrets, -redact, -diff; the
  // profile's getConfigs options for those
  // the command line does not give (-device and -sn as one). Stops the run
  // with status 0 after -h/-help, 2 for a rejected option (also a value out
  // of its range: -size or -parallel below 1, -keep negative), 1 when both
  // -device and -sn are given, -no-files or -redact is given without -git,
  // or -report and -diff both name standard output.
  std::optional<int> parseParameters(const std::vector<std::string>& args) override;
  // Checks the -report and -metrics paths, then runs the driver with the
  // -adom of the context and makes the git commit; on the driver's error
  // logs the text at CRITICAL and returns status 1, as when a selected,
  // connected device's configuration was not saved (also in the -git
  // repository only), an output path is refused or the commit failed. A run
  // stopped by an interrupt ends with the interrupt's status.
  int execute() override;
  // True once every selected device was handled and the commit (if any) made.
  bool workDone() const override { return workDone_; }
  // Writes the report and the metrics from the run's final status, also for
  // a run that ended before execute (its reason as the error, no device),
  // unless the command line could not be read.
  int conclude(const RunEnding& ending) override;

 private:
  // Writes the night's diff where -diff names; false (logged) when it could
  // not be written.
  bool writeDiff(const std::string& text);

  std::unique_ptr<BackupRunOutputs> extra_;  // made by execute
  std::optional<BackupOutputOptions> foreseen_;
  RunClock::time_point foreseenAt_;  // the run's start, as far as its report goes
  bool workDone_ = false;
};

}  // namespace orvcli
