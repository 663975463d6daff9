#include "orv-cli/backup/cmd_get_configs.hpp"

#include <optional>
#include <sstream>

#include "orv-cli/backup/backup_driver.hpp"
#include "orvanelib/archive/backup_diff.hpp"
#include "orvanelib/archive/git_module.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/file.hpp"
#include "util/flagset.hpp"
#include "util/interrupt.hpp"

namespace orvcli {

namespace {

// The values of the command's options, as declared on one parser.
struct GetConfigsFlags {
  std::string& device;
  std::string& sn;
  std::string& dir;
  std::int64_t& size;
  bool& onlyChanged;
  std::int64_t& parallel;
  std::int64_t& keep;
  std::string& report;
  std::string& metrics;
  std::string& git;
  bool& noFiles;
  bool& ignoreSecrets;
  bool& redact;
  std::string& diff;
};

GetConfigsFlags declareFlags(util::FlagSet& flags) {
  return GetConfigsFlags{
      flags.stringFlag("device", "", "Device name (regexp or string) to fetch config"),
      flags.stringFlag("sn", "", "Device serial number (regexp or string) to fetch config"),
      flags.stringFlag("directory", ".", "Directory where to store downloaded config files"),
      flags.intFlag("size", 10, "Number of Vexors to query at a time"),
      flags.boolFlag("only-changed", false,
                     "Write no files for a configuration unchanged since the last backup"),
      flags.intFlag("parallel", 1,
                    "Number of batch requests in flight at once, each on its own connection"),
      flags.intFlag(
          "keep", 0,
          "Number of newest backups to keep per device, older ones are deleted (0 keeps all)"),
      flags.stringFlag("report", "",
                       "File to write the run's report to, as JSON (- for standard output)"),
      flags.stringFlag("metrics", "",
                       "File to write the run's outcome to, in the Prometheus text format"),
      flags.stringFlag("git", "",
                       "Git repository (created if missing) of each device's latest configuration"),
      flags.boolFlag("no-files", false, "With -git, write no files into the -directory folder"),
      flags.boolFlag("ignore-secrets", false,
                     "Count a configuration that differs only in its encrypted secrets as "
                     "unchanged"),
      flags.boolFlag("redact", false,
                     "With -git, the repository's configurations hold no encrypted secrets"),
      flags.stringFlag("diff", "",
                       "File to write the changes to, as a unified diff (- for standard output)"),
  };
}

// Why a value is out of its range, for the refusal; none when every one is in.
std::optional<std::string> outOfRange(const GetConfigsFlags& values) {
  // Batches need at least one device each.
  if (values.size < 1) return "Parameter -size must be at least 1!\n\n";
  // The one check of -parallel: the batch loop takes it as given.
  if (values.parallel < 1) return "Parameter -parallel must be at least 1!\n\n";
  if (values.keep < 0) return "Parameter -keep must not be negative!\n\n";
  return std::nullopt;
}

// -device and -sn select in one way or the other: the command line's choice
// replaces the profile's whole.
const std::vector<std::string> kSelection[] = {{"device", "sn"}};

}  // namespace

CommandGetConfigs::~CommandGetConfigs() = default;

void CommandGetConfigs::foresee(const std::vector<std::string>& args) {
  std::ostringstream quiet;
  util::FlagSet flags(meta.name, quiet);
  flags.setUsage([] {});
  const GetConfigsFlags values = declareFlags(flags);
  if (!flags.parse(args)) return;
  applyProfileOptions(flags, kSelection);
  // A command line that will be rejected leaves nothing: its files are not known.
  if (outOfRange(values)) return;
  foreseen_ = BackupOutputOptions{values.report, values.metrics, "", false, false};
  foreseenAt_ = RunClock::now();
}

std::optional<int> CommandGetConfigs::parseParameters(const std::vector<std::string>& args) {
  util::FlagSet flags = newFlagSet(args);
  describeUsage(flags);
  const GetConfigsFlags values = declareFlags(flags);
  if (auto parsed = flags.parse(args); !parsed) return flags.failureStatus(parsed.error());
  applyProfileOptions(flags, kSelection);

  if (!values.device.empty() && !values.sn.empty()) {
    return refuse(flags, "Parameters -device and -sn are mutually exclusive!\n\n");
  }
  if (auto rejected = outOfRange(values)) return rejectValue(flags, *rejected);
  if (values.noFiles && values.git.empty()) {
    return refuse(flags, "Parameter -no-files needs -git!\n\n");
  }
  if (values.redact && values.git.empty()) {
    return refuse(flags, "Parameter -redact needs -git!\n\n");
  }
  if (values.report == "-" && values.diff == "-") {
    return refuse(flags, "Parameters -report and -diff cannot both write to standard output!\n\n");
  }
  device = values.device;
  sn = values.sn;
  dir = values.dir;
  batch = values.size;
  options.onlyChanged = values.onlyChanged;
  options.keep = values.keep;
  options.parallel = values.parallel;
  options.ignoreSecrets = values.ignoreSecrets;
  options.keepRecords = false;  // the run's outputs keep what they need
  outputs = {values.report, values.metrics, values.git, values.noFiles, values.redact};
  diff = values.diff;
  return std::nullopt;
}

int CommandGetConfigs::execute() {
  // Checked before any download, and named from where the run started (the
  // run moves into its folder).
  if (!diff.empty()) {
    auto resolved = util::resolveOutputPath(diff);
    if (!resolved) {
      orvlib::log().critical("-diff: %s", resolved.error());
      return 1;
    }
    diff = std::move(*resolved);
  }
  const GitModule* git = nullptr;  // the patches of -diff
  if (!diff.empty()) {
    auto module = loadGitModule();
    if (!module) {
      orvlib::log().critical("-diff: %s", module.error());
      return 1;
    }
    git = *module;
  }
  // The report, metrics and history, when asked for, see every ending below.
  if (outputs.any()) {
    extra_ = std::make_unique<BackupRunOutputs>(outputs, client().Config.FwTarget, context().out);
    if (auto opened = extra_->open(); !opened) {
      orvlib::log().critical("%s", opened.error());
      return extra_->settle(1, opened.error().text);
    }
    options.observer = &extra_->observer();
    options.noFiles = outputs.noFiles;
  }
  std::optional<BackupDiff> changes;
  if (git != nullptr) options.diff = &changes.emplace(*git);
  if (extra_) extra_->compareSecrets(options.ignoreSecrets, options.diff);
  // The folder is resolved once, here, and every part of the run is handed it.
  const auto folder = enterOutputFolder(dir, options.noFiles);
  if (folder && extra_) extra_->enteredFolder(*folder);
  const util::Result<BackupTally> done =
      !folder ? util::Result<BackupTally>(std::unexpected(folder.error()))
              : backupConfigs(
                    client(), context().adom, device, sn, *folder,
                    [] { return std::time(nullptr); }, batch, options);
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
  const bool handled = done && !done->interrupted;
  if (extra_) {
    // The repository's side of the night: what it committed and compared.
    status = extra_->settle(status, done ? "" : done.error().text, handled);
    workDone_ = handled && extra_->committed();
  } else {
    workDone_ = handled;
  }
  // What changed is told also after a partial run: each part of it holds.
  if (changes && done && !writeDiff(changes->text())) {
    status = 1;
    workDone_ = false;
  }
  return status;
}

bool CommandGetConfigs::writeDiff(const std::string& text) {
  if (diff == "-") {
    context().out << text;
    return true;
  }
  if (auto written = util::writeFileAtomic(diff, text, 0644); !written) {
    orvlib::log().error("Cannot write the diff %s: %s", diff, written.error());
    return false;
  }
  return true;
}

int CommandGetConfigs::conclude(const RunEnding& ending) {
  if (extra_) return extra_->publish(ending.status, ending.interrupted);
  // Ended before execute: with no device, but monitoring must hear of it.
  if (!foreseen_ || (foreseen_->report.empty() && foreseen_->metrics.empty())) {
    return ending.status;
  }
  // No folder was entered: the run wrote no file its report could name.
  BackupRunOutputs early(*foreseen_, ending.server, context().out);
  early.startedAt(foreseenAt_);
  std::string error = ending.error.empty() ? refusal() : ending.error;
  if (auto checked = early.open(); !checked) orvlib::log().error("%s", checked.error());
  (void)early.settle(ending.status, error);
  return early.publish(ending.status, ending.interrupted);
}

}  // namespace orvcli
