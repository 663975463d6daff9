// What one getConfigs run did, device by device: the record that the run
// report (-report), the metrics file (-metrics) and the git history (-git)
// are made from, and the observer through which the backup driver fills it.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/backup/backup.hpp"
#include "util/error.hpp"

namespace orvcli {

class BackupGit;
struct BackupGitChange;

// What became of one selected device. Every device the run considered has
// exactly one.
enum class RecordOutcome {
  Saved,         // its configuration is stored: new, or changed since the last backup
  Unchanged,     // received, and equal to the last backup
  Failed,        // connected, and its configuration is not stored
  NotConnected,  // skipped for its connection state
};

// "saved", "unchanged", "failed", "not-connected".
std::string_view outcomeName(RecordOutcome outcome);

struct DeviceRecord {
  std::string adom;
  std::string name;
  std::string serial;
  RecordOutcome outcome = RecordOutcome::Failed;
  std::string reason;              // why it failed, or its connection state
  std::string sha1;                // of the configuration received; empty when none
  std::vector<std::string> files;  // written by this run, absolute paths
};

// The server a run talked to.
struct RunServer {
  std::string target;  // host:port as the run addressed it
  std::string serial;
  std::string hostname;
};

using RunClock = std::chrono::system_clock;

struct RunRecord {
  RunServer server;
  RunClock::time_point start;
  RunClock::time_point end;
  int status = 0;            // the exit status the run ends with
  bool interrupted = false;  // a stop signal ended it early
  std::string error;         // the failure that ended the run, when one did
  std::vector<DeviceRecord> devices;

  std::size_t count(RecordOutcome outcome) const;
  bool succeeded() const { return status == 0; }
};

// Told by the backup driver what happens to each selected device, in the
// order the devices are settled. Everything runs on the driver's thread.
class BackupObserver {
 public:
  virtual ~BackupObserver() = default;
  // The server's identity as the run read it (empty texts when unknown).
  virtual void identified(const std::string& ip, const std::string& serial,
                          const std::string& hostname) = 0;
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
  // `folder`: the absolute output folder the driver writes file names into.
  BackupRunRecorder(std::string target, std::string folder);
  // Received configurations are staged in `git` (outlives the recorder).
  void useGit(BackupGit* git) { git_ = git; }

  void identified(const std::string& ip, const std::string& serial,
                  const std::string& hostname) override;
  void received(const orvlib::AdomDeviceTuple& device, std::time_t when) override;
  void settled(DeviceRecord record) override;

  // After the git commit: the files it wrote join their devices' records;
  // with `repositoryOnly` (no folder files) the repository decides between
  // saved and unchanged.
  void committed(const std::vector<BackupGitChange>& staged, bool repositoryOnly);

  RunRecord& run() { return run_; }

 private:
  RunRecord run_;
  std::string folder_;
  std::string serverIp_;
  BackupGit* git_ = nullptr;
  // What the git history said of devices received and not yet settled
  // (the driver settles a batch's devices after the batch is on disk), by
  // "<adom>\0<device>"; merged into each record when it is settled.
  std::map<std::string, std::string> gitFailures_;
};

// The outputs of getConfigs beyond its folder.
struct BackupOutputOptions {
  std::string report;    // -report: a file, "-" for standard output; empty: none
  std::string metrics;   // -metrics FILE
  std::string git;       // -git DIR
  bool noFiles = false;  // -no-files: the folder gets no backup files
  bool any() const { return !report.empty() || !metrics.empty() || !git.empty(); }
};

// The report, the metrics and the git history of one getConfigs run.
class BackupRunOutputs {
 public:
  // Relative paths are resolved now, before the run changes its working
  // directory to `folder`. `target`: the server's host:port. `out`: where
  // "-report -" writes.
  BackupRunOutputs(BackupOutputOptions options, std::string target, const std::string& folder,
                   std::ostream& out);
  ~BackupRunOutputs();
  BackupRunOutputs(const BackupRunOutputs&) = delete;
  BackupRunOutputs& operator=(const BackupRunOutputs&) = delete;

  // Opens or creates the git repository of -git; its error ends the run.
  util::Result<void> open();
  BackupObserver& observer() { return recorder_; }

  // After the driver, with the status the run would end with, whether a
  // stop signal ended it and the error that ended it (empty when none):
  // makes the git commit (not after an interrupt or an error), then writes
  // the report and the metrics. Failures are logged at ERROR. Returns the
  // status the run ends with: 1 also when a device failed only in the
  // repository, the commit failed, or the report or metrics could not be
  // written.
  int finish(int status, bool interrupted, const std::string& error);

 private:
  BackupOutputOptions options_;
  std::ostream& out_;
  std::unique_ptr<BackupGit> git_;
  BackupRunRecorder recorder_;
};

}  // namespace orvcli
