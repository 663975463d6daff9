// What one getConfigs run did, device by device (its RunRecord, from which
// the run report, the metrics file and the git history are made), and the
// observer through which the backup driver fills it.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/archive/run_record.hpp"
#include "orvanelib/backup/backup.hpp"
#include "util/error.hpp"

namespace orvcli {

class BackupDiff;
class GitHistory;
struct BackupGitChange;

// Told by the backup driver what happens to each selected device, in the
// order the devices are settled. Everything runs on the driver's thread.
class BackupObserver {
 public:
  virtual ~BackupObserver() = default;
  // The server's identity as the run read it (empty texts when unknown).
  // An error ends the run before any download.
  virtual util::Result<void> identified(const std::string& ip, const std::string& serial,
                                        const std::string& hostname) = 0;
  // How many devices the run selected, before the first is handled.
  virtual void selected(std::size_t count) { (void)count; }
  // `device` received a configuration (device.Config, complete and still in
  // its temporary file), downloaded at `when`; called before it is saved.
  virtual void received(const orvlib::AdomDeviceTuple& device, std::time_t when) = 0;
  // The device is settled. `files` are names in the output folder.
  virtual void settled(DeviceRecord record) = 0;
};

// Fills a RunRecord from the driver's reports, and hands each received
// configuration to the git history when there is one.
class BackupRunRecorder final : public BackupObserver {
 public:
  BackupRunRecorder() = default;
  explicit BackupRunRecorder(std::string target);
  // `folder`: the absolute output folder the run writes its files into, as
  // enterOutputFolder resolved it; the records' file names are joined to it.
  void setFolder(std::string folder);
  // Received configurations are staged in `git` (outlives the recorder).
  // With `required` (nothing else is written), a repository refused for its
  // server ends the run; otherwise the run goes on without it.
  void useGit(GitHistory* git, bool required) {
    git_ = git;
    gitRequired_ = required;
  }
  // Why the repository was refused for this run; empty when it was not.
  const std::string& gitRefusal() const { return gitRefusal_; }
  // How a configuration meets the repository: with `redact` its encrypted
  // secrets are redacted in the copy stored; with `ignoreSecrets` one that
  // differs from HEAD's only in its secrets keeps HEAD's; `diff` (may be
  // null) hears of the changes against HEAD when the folder gets no files.
  void compareSecrets(bool redact, bool ignoreSecrets, BackupDiff* diff) {
    redact_ = redact;
    ignoreSecrets_ = ignoreSecrets;
    diff_ = diff;
  }
  // With -no-files and without -ignore-secrets: how many configurations
  // differed from HEAD's only in their encrypted secrets (0 otherwise).
  std::size_t onlySecretsInRepository() const { return ignoreSecrets_ ? 0 : onlySecrets_; }

  util::Result<void> identified(const std::string& ip, const std::string& serial,
                                const std::string& hostname) override;
  void selected(std::size_t count) override;
  void received(const orvlib::AdomDeviceTuple& device, std::time_t when) override;
  void settled(DeviceRecord record) override;

  // After the git commit: the files it wrote join their devices' records;
  // with `repositoryOnly` (no folder files) the repository decides between
  // saved and unchanged. A received device the commit did not take failed.
  void committed(const std::vector<BackupGitChange>& staged, bool repositoryOnly);
  // No commit was made: no device is stored wherever the run was asked to
  // store it, so none is saved (the unchanged ones stay unchanged).
  void uncommitted(const std::string& reason);

  RunRecord& run() { return run_; }

 private:
  // Stages the received configuration as the repository keeps it.
  util::Result<void> stageIn(const orvlib::AdomDeviceTuple& device, std::time_t when);

  RunRecord run_;
  GitHistory* git_ = nullptr;
  bool gitRequired_ = false;
  bool redact_ = false;
  bool ignoreSecrets_ = false;
  BackupDiff* diff_ = nullptr;
  std::size_t onlySecrets_ = 0;
  std::string gitRefusal_;
  // What the git history said of devices received and not yet settled
  // (the driver settles a batch's devices after the batch is on disk), by
  // "<adom>\0<device>"; merged into each record when it is settled.
  std::map<std::string, std::string> gitFailures_;
  // Devices received whose configuration differed from HEAD's only in its
  // secrets, until they are settled.
  std::set<std::string> onlySecretsPending_;
};

// The outputs of getConfigs beyond its folder.
struct BackupOutputOptions {
  std::string report;    // -report: a file, "-" for standard output; empty: none
  std::string metrics;   // -metrics FILE
  std::string git;       // -git DIR
  bool noFiles = false;  // -no-files: the folder gets no backup files
  bool redact = false;   // -redact: the repository's copies hold no encrypted secret
  bool any() const { return !report.empty() || !metrics.empty() || !git.empty(); }
};

// The report, the metrics and the git history of one getConfigs run.
class BackupRunOutputs {
 public:
  // Relative paths are resolved now, before the run changes its working
  // directory to its folder. `target`: the server's host:port. `out`: where
  // "-report -" writes.
  BackupRunOutputs(BackupOutputOptions options, std::string target, std::ostream& out);
  ~BackupRunOutputs();
  BackupRunOutputs(const BackupRunOutputs&) = delete;
  BackupRunOutputs& operator=(const BackupRunOutputs&) = delete;

  // Before any download: checks the -report and -metrics paths (see
  // util::resolveOutputPath; a refused one is not written, the other still
  // is; its error ends the run), then opens or creates the git repository of
  // -git. A repository that cannot be used is one failure of the run
  // (logged at ERROR, status 1), and the folder is still written; with
  // -no-files its error ends the run.
  util::Result<void> open();
  BackupObserver& observer() { return recorder_; }
  // The run's output folder, once entered (see enterOutputFolder): where the
  // report's file names are.
  void enteredFolder(const std::string& folder) { recorder_.setFolder(folder); }
  // See BackupRunRecorder::compareSecrets; -redact comes with the options.
  void compareSecrets(bool ignoreSecrets, BackupDiff* diff) {
    recorder_.compareSecrets(options_.redact, ignoreSecrets, diff);
  }
  // The run began earlier than these outputs were made (before the login).
  void startedAt(RunClock::time_point start) { recorder_.run().start = start; }

  // After the driver, with the status the run would end with, the error
  // that ended it (empty when none) and whether the driver handled every
  // selected device: makes the git commit, unless an error, a stop signal
  // or an unfinished run comes first. Failures are logged at ERROR. Returns
  // the status: 1 also when a device failed only in the repository or the
  // commit failed.
  int settle(int status, const std::string& error, bool handled = false);
  // Whether settle made the commit (or there is no repository).
  bool committed() const { return !git_ || committed_; }
  // Last of all, with the run's final status and whether a stop signal
  // changed its outcome: writes the report and the metrics. Returns the
  // status the run ends with: 1 when one of them could not be written.
  int publish(int status, bool interrupted);

 private:
  BackupOutputOptions options_;
  std::ostream& out_;
  std::unique_ptr<GitHistory> git_;
  std::string gitError_;  // why the repository could not be used
  BackupRunRecorder recorder_;
  bool committed_ = false;
};

}  // namespace orvcli
