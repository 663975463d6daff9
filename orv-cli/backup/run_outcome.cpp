#include "orv-cli/backup/run_outcome.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "orv-cli/backup/backup_git.hpp"
#include "orv-cli/backup/backup_metrics.hpp"
#include "orv-cli/run_report.hpp"
#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvcli {

using orvlib::log;

std::string_view outcomeName(RecordOutcome outcome) {
  switch (outcome) {
    case RecordOutcome::Saved:
      return "saved";
    case RecordOutcome::Unchanged:
      return "unchanged";
    case RecordOutcome::Failed:
      return "failed";
    case RecordOutcome::NotConnected:
      return "not-connected";
  }
  return "failed";
}

std::size_t RunRecord::count(RecordOutcome outcome) const {
  return static_cast<std::size_t>(std::count_if(
      devices.begin(), devices.end(), [&](const DeviceRecord& d) { return d.outcome == outcome; }));
}

BackupRunRecorder::BackupRunRecorder(std::string target, std::string folder)
    : folder_(std::move(folder)) {
  run_.server.target = std::move(target);
  run_.start = RunClock::now();
}

void BackupRunRecorder::identified(const std::string& ip, const std::string& serial,
                                   const std::string& hostname) {
  serverIp_ = ip;
  run_.server.serial = serial;
  run_.server.hostname = hostname;
}

void BackupRunRecorder::received(const orvlib::AdomDeviceTuple& device, std::time_t when) {
  if (git_ == nullptr || !device.Config) return;
  // The metadata document as the folder's copy of this download has it.
  orvlib::BackupMetadata meta = device.Meta;
  meta.Adom = device.Adom;
  meta.Sha1 = device.Config->sha1().value_or("");
  meta.Downloaded = std::to_string(static_cast<long long>(when));
  meta.OrvHostname = run_.server.hostname;
  meta.OrvIp = serverIp_;
  meta.OrvSn = run_.server.serial;
  const std::string stored = device.Config->storedPath();
  util::Result<void> staged =
      stored.empty()
          ? util::fail("the configuration could not be stored as it arrived")
          : git_->stage(device.Adom, device.Devicename, stored, orvlib::renderBackupMetadata(meta));
  if (!staged) {
    const std::string& failure = gitFailures_[device.Adom + '\0' + device.Devicename] =
        staged.error().text;
    log().error("Device %s (%s) not kept in the git repository: %s", device.Devicename, device.Adom,
                failure);
  }
}

void BackupRunRecorder::settled(DeviceRecord record) {
  if (auto failure = gitFailures_.find(record.adom + '\0' + record.name);
      failure != gitFailures_.end()) {
    if (record.outcome != RecordOutcome::Failed) {
      record.outcome = RecordOutcome::Failed;
      record.reason = "git: " + failure->second;
    }
    gitFailures_.erase(failure);
  }
  for (auto& file : record.files) file = folder_ + "/" + file;
  run_.devices.push_back(std::move(record));
}

void BackupRunRecorder::committed(const std::vector<BackupGitChange>& staged, bool repositoryOnly) {
  for (const auto& change : staged) {
    for (auto& record : run_.devices) {
      if (record.adom != change.adom || record.name != change.device ||
          record.outcome == RecordOutcome::Failed) {
        continue;
      }
      record.files.insert(record.files.end(), change.files.begin(), change.files.end());
      // Without the folder, the repository is what "unchanged" compares with.
      if (repositoryOnly) {
        record.outcome = change.kind == BackupGitChange::Kind::Unchanged ? RecordOutcome::Unchanged
                                                                         : RecordOutcome::Saved;
      }
    }
  }
}

namespace {

std::string absolutePath(const std::string& path) {
  if (path.empty() || path == "-") return path;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

BackupRunOutputs::BackupRunOutputs(BackupOutputOptions options, std::string target,
                                   const std::string& folder, std::ostream& out)
    : options_(std::move(options)), out_(out) {
  options_.report = absolutePath(options_.report);
  options_.metrics = absolutePath(options_.metrics);
  options_.git = absolutePath(options_.git);
  std::string base = absolutePath(folder);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  recorder_ = BackupRunRecorder(std::move(target), std::move(base));
}

BackupRunOutputs::~BackupRunOutputs() = default;

util::Result<void> BackupRunOutputs::open() {
  if (options_.git.empty()) return {};
  auto opened = BackupGit::open(options_.git);
  if (!opened) return std::unexpected(opened.error());
  git_ = std::make_unique<BackupGit>(std::move(*opened));
  recorder_.useGit(git_.get());
  return {};
}

int BackupRunOutputs::finish(int status, bool interrupted, const std::string& error) {
  RunRecord& run = recorder_.run();
  run.interrupted = interrupted;
  run.error = error;
  const std::size_t failed = run.count(RecordOutcome::Failed);
  // A device the repository could not take fails the run as in the folder.
  if (status == 0 && failed > 0) status = 1;
  // An interrupted or failed run commits nothing.
  if (git_ && (!error.empty() || interrupted)) {
    log().warning("Git: the run did not complete, nothing committed to %s", git_->directory());
  } else if (git_) {
    auto commit = git_->commit(RunClock::to_time_t(run.start), failed);
    if (!commit) {
      log().error("Git: %s", commit.error());
      run.error = "git: " + commit.error().text;
      if (status == 0) status = 1;
    } else {
      recorder_.committed(commit->devices, options_.noFiles);
      if (commit->committed) {
        log().info("Git: committed %s to %s: %s", commit->commitId.substr(0, 12), git_->directory(),
                   commit->summary);
      } else {
        log().info("Git: nothing changed in %s, no commit: %s", git_->directory(), commit->summary);
      }
    }
  }
  run.status = status;
  run.end = RunClock::now();
  if (!options_.report.empty()) {
    if (auto written = writeRunReport(options_.report, renderRunReport(backupReport(run)), out_);
        !written) {
      log().error("%s", written.error());
      status = run.status = 1;
    }
  }
  if (!options_.metrics.empty()) {
    if (auto written = writeBackupMetrics(options_.metrics, run); !written) {
      log().error("%s", written.error());
      status = 1;
    }
  }
  return status;
}

}  // namespace orvcli
