/*
 * Keeps the record of one backup run and turns it into a git commit, a report and metrics. The
 * recorder takes the driver's calls: it stages each received configuration in the repository, then
 * adds the device's record once it is settled. The outputs object owns the repository and the
 * recorder, which borrows the repository by plain pointer. The calls go open, the driver's run,
 * settle, publish: settle commits and corrects the records by what the commit took, so the report
 * and metrics must come after it.
 */
#include "orv-cli/backup/run_outcome.hpp"

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <utility>

#include "orv-cli/backup/backup_outcome.hpp"
#include "orv-cli/backup/backup_report.hpp"
#include "orvanelib/archive/backup_diff.hpp"
#include "orvanelib/archive/backup_git.hpp"
#include "orvanelib/archive/backup_metrics.hpp"
#include "orvanelib/archive/backup_pair.hpp"
#include "orvanelib/archive/git_module.hpp"
#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/backup/config_secrets.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/file.hpp"
#include "util/interrupt.hpp"

namespace orvcli {

using orvlib::log;

// The clock is read at construction; this start is also the time handed to the git commit, unless
// startedAt replaces it.
BackupRunRecorder::BackupRunRecorder(std::string target) {
  run_.server.target = std::move(target);
  run_.start = RunClock::now();
}

// Trailing slashes go, so "/backup//" becomes "/backup", while the root "/" keeps its only
// character.
void BackupRunRecorder::setFolder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  run_.folder = std::move(folder);
}

// The server's fields are filled before the repository is asked, so the record names the server
// even when the repository refuses it. A refusal is passed on when the repository is required.
// Otherwise the pointer is dropped, which turns the later staging into a no-op, and the reason is
// kept for settle to fail the run with.
util::Result<void> BackupRunRecorder::identified(const std::string& ip, const std::string& serial,
                                                 const std::string& hostname) {
  run_.server.ip = ip;
  run_.server.serial = serial;
  run_.server.hostname = hostname;
  if (git_ == nullptr) return {};
  // An unnamed server is known to the repository by its IP address.
  auto used = git_->useServer(hostname.empty() ? ip : hostname, serial);
  if (used) return {};
  if (gitRequired_) return used;
  log().error("%s", used.error());
  gitRefusal_ = used.error().text;
  git_ = nullptr;
  return {};
}

void BackupRunRecorder::selected(std::size_t count) {
  run_.devices.reserve(count);
  if (git_ != nullptr) git_->expect(count);
}

// A staging failure is not returned to the driver: it waits in gitFailures_ until settled merges
// it into the device's record. The NUL in the key keeps adom "a" with device "bc" apart from "ab"
// with "c".
void BackupRunRecorder::received(const orvlib::AdomDeviceTuple& device, std::time_t when) {
  if (git_ == nullptr || !device.Config) return;
  util::Result<void> staged = stageIn(device, when);
  if (!staged) {
    const std::string& failure = gitFailures_[device.Adom + '\0' + device.Devicename] =
        staged.error().text;
    log().error("Device %s (%s) not kept in the git repository: %s", device.Devicename, device.Adom,
                failure);
  }
}

util::Result<void> BackupRunRecorder::stageIn(const orvlib::AdomDeviceTuple& device,
                                              std::time_t when) {
  auto bytes = device.Config->content();
  if (!bytes) return std::unexpected(bytes.error());
  // Redaction comes before the hash, so the blob id, the comparison with HEAD and the diff all
  // work on the text the repository would store.
  std::string content = redact_ ? orvlib::redactSecrets(*bytes) : std::move(*bytes);
  // A configuration as HEAD holds it is no change to look into: HEAD's bytes
  // are read only when the blob ids differ. The id is hashed once.
  auto id = git_->blobIdOf(content);
  if (!id) return std::unexpected(id.error());
  if (git_->sameAsHead(device.Adom, device.Devicename, *id)) {
    // Its files stay as HEAD has them: no metadata document to make.
    return git_->stage(device.Adom, device.Devicename, content, std::string(), *id);
  }
  // The metadata document as the folder's copy of this download has it.
  const std::string metadata = orvlib::renderBackupMetadata(pairMetadata(
      device.Meta, run_.server, device.Adom, device.Config->sha1().value_or(""), when));
  const auto head = git_->headConfig(device.Adom, device.Devicename);
  // A device without a configuration in HEAD has nothing to compare, so it counts as new and not
  // as a change of secrets.
  const bool onlySecrets = head && orvlib::onlySecretsDiffer(*head, content);
  if (onlySecrets) {
    // Counted when the device is settled, in the repository-only run.
    if (gitRequired_) onlySecretsPending_.insert(device.Adom + '\0' + device.Devicename);
    // The earlier file stays; its id is HEAD's.
    if (ignoreSecrets_) return git_->stage(device.Adom, device.Devicename, *head, metadata);
  }
  // Without the folder the repository is the last backup the diff shows.
  if (diff_ != nullptr && gitRequired_) {
    // A device new to the repository is reported by name alone. One whose secrets alone changed is
    // left out of the diff, though its new content is still staged below.
    if (!head) {
      diff_->first(device.Adom, device.Devicename);
    } else if (!onlySecrets) {
      diff_->changed(device.Adom, device.Devicename, *head, content);
    }
  }
  // The id passed along belongs to exactly this content; the branch that stages HEAD's text
  // instead must not pass it.
  return git_->stage(device.Adom, device.Devicename, content, metadata, *id);
}

// Merges what staging left behind for this device and clears it, then adds the record to the run.
// Each pending entry is erased once read, so it cannot affect a second record of the same name.
void BackupRunRecorder::settled(DeviceRecord record) {
  const std::string key = record.adom + '\0' + record.name;
  // Without the folder, the repository is what the secrets are compared with.
  if (onlySecretsPending_.erase(key) > 0 && !gitFailures_.contains(key)) {
    record.onlySecretsDiffer = true;
    ++onlySecrets_;
  }
  if (auto failure = gitFailures_.find(key); failure != gitFailures_.end()) {
    // A device that already failed keeps its first reason; the git failure was logged when it
    // happened.
    if (record.outcome != RecordOutcome::Failed) {
      record.outcome = RecordOutcome::Failed;
      record.reason = "git: " + failure->second;
    }
    gitFailures_.erase(failure);
  }
  // The names stay relative to the run's folder: the report joins them.
  // The usual pair is kept as its stamp.
  if (record.files.size() == 2 && record.folderStamp.empty()) {
    // For adom "root" and device "fw1" the stem is "root-fw1-", 9 characters. "root-fw1-0007.conf"
    // has 18, so the stamp is the 18 - 9 - 5 = 4 characters from position 9, "0007".
    const std::string stem = record.adom + "-" + record.name + "-";
    const std::string& conf = record.files[0];
    const std::string& meta = record.files[1];
    // The strict size test demands at least one character of stamp and keeps the subtractions from
    // wrapping below zero.
    if (conf.size() > stem.size() + 5 && conf.starts_with(stem) && conf.ends_with(".conf") &&
        meta == conf.substr(0, conf.size() - 5) + ".xml") {
      record.folderStamp = conf.substr(stem.size(), conf.size() - stem.size() - 5);
      // Swapping with an empty vector releases the memory, which clear() would keep.
      std::vector<std::string>().swap(record.files);
    }
  }
  run_.devices.add(record);
}

// Matches the records with what the commit holds, by adom and device name. It runs after the
// driver is done, when all records are in place.
void BackupRunRecorder::committed(const std::vector<BackupGitChange>& staged, bool repositoryOnly) {
  if (git_ != nullptr) run_.repository = git_->directory();
  // The changes sorted by name, looked up per record: no copy of the names.
  auto byName = [](const BackupGitChange* a, const BackupGitChange* b) {
    return std::tie(a->adom, a->device) < std::tie(b->adom, b->device);
  };
  // These pointers lead into `staged`, which must stay unchanged while they are used.
  std::vector<const BackupGitChange*> sorted;
  sorted.reserve(staged.size());
  for (const auto& change : staged) sorted.push_back(&change);
  std::stable_sort(sorted.begin(), sorted.end(), byName);
  DeviceRecords& records = run_.devices;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RecordOutcome outcome = records.outcome(i);
    // These devices have nothing in the commit to look for, and their outcome must stand.
    if (outcome == RecordOutcome::Failed || outcome == RecordOutcome::NotConnected) continue;
    const std::string_view adom = records.adom(i);
    const std::string_view name = records.name(i);
    const auto found = std::lower_bound(
        sorted.begin(), sorted.end(), std::pair{adom, name},
        [](const BackupGitChange* change,
           const std::pair<std::string_view, std::string_view>& key) {
          return std::pair<std::string_view, std::string_view>{change->adom, change->device} < key;
        });
    // lower_bound gives the first entry not less than the key, which may be the next device's, so
    // the names are compared again.
    if (found == sorted.end() || (*found)->adom != adom || (*found)->device != name) {
      // The record is worked on as a copy and takes effect only through set.
      DeviceRecord record = records[i];
      record.outcome = RecordOutcome::Failed;
      record.reason = "git: not kept in the repository";
      records.set(i, record);
      continue;
    }
    const BackupGitChange& change = **found;
    // The work tree's usual pair is said by a flag, not by two more paths
    // per record.
    const std::string stem = run_.repository + "/" + std::string(adom) + "/" + std::string(name);
    if (!run_.repository.empty() && change.files.size() == 2 && change.files[0] == stem + ".conf" &&
        change.files[1] == stem + ".xml") {
      records.setInRepository(i);
    } else if (!change.files.empty()) {
      DeviceRecord record = records[i];
      record.files.insert(record.files.end(), change.files.begin(), change.files.end());
      records.set(i, record);
    }
    // Without the folder, the repository is what "unchanged" compares with.
    if (repositoryOnly) {
      records.setOutcome(i, change.kind == BackupGitChange::Kind::Unchanged
                                ? RecordOutcome::Unchanged
                                : RecordOutcome::Saved);
    }
  }
}

// Turns Saved into Failed, even for a device whose files are in the folder; the file names stay in
// its record. Other outcomes are not touched.
void BackupRunRecorder::uncommitted(const std::string& reason) {
  DeviceRecords& records = run_.devices;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records.outcome(i) != RecordOutcome::Saved) continue;
    DeviceRecord record = records[i];
    record.outcome = RecordOutcome::Failed;
    record.reason = "git: " + reason;
    records.set(i, record);
  }
}

namespace {

// An empty path (no output) and "-" (standard output) are not file names and pass unchanged.
// Started in "/home/op", "out/../r.json" becomes "/home/op/r.json". If the path cannot be made
// absolute, it is returned as given.
std::string absolutePath(const std::string& path) {
  if (path.empty() || path == "-") return path;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

BackupRunOutputs::BackupRunOutputs(BackupOutputOptions options, std::string target,
                                   std::ostream& out)
    : options_(std::move(options)), out_(out), recorder_(std::move(target)) {
  options_.report = absolutePath(options_.report);
  options_.metrics = absolutePath(options_.metrics);
  options_.git = absolutePath(options_.git);
}

BackupRunOutputs::~BackupRunOutputs() = default;

util::Result<void> BackupRunOutputs::open() {
  util::Result<void> checked;
  // The pairs hold pointers, so a resolved or cleared path changes options_ itself, which publish
  // reads later.
  for (auto [path, option] :
       {std::pair{&options_.report, "report"}, {&options_.metrics, "metrics"}}) {
    if (path->empty()) continue;
    auto resolved = util::resolveOutputPath(*path);
    if (resolved) {
      *path = std::move(*resolved);
      continue;
    }
    path->clear();  // not written: the other output still is
    auto refused = util::errorf("-%s: %s", option, resolved.error());
    // Only one error can be returned: the first refusal is, and a second is logged here.
    if (checked) {
      checked = refused;
    } else {
      log().error("%s", refused.error());
    }
  }
  // The repository is not opened after a refused path, so settle has nothing to commit.
  if (!checked) return checked;
  // What killed runs left beside the report and the metrics.
  const auto now = std::chrono::system_clock::now();
  for (const std::string* file : {&options_.report, &options_.metrics}) {
    if (file->empty() || *file == "-") continue;
    const std::string folder = std::filesystem::path(*file).parent_path().string();
    (void)util::removeStaleTemporaries(folder, ".tmp-", std::chrono::hours(1), now);
  }
  if (options_.git.empty()) return {};
  auto module = loadGitModule();
  // A module that cannot be loaded takes the form of a failed open, so one check handles both.
  auto opened = module ? (*module)->openHistory(options_.git)
                       : util::Result<std::unique_ptr<GitHistory>>(std::unexpected(module.error()));
  if (!opened) {
    // With no files in the folder the repository is the only store, so going on would save
    // nothing.
    if (options_.noFiles) return std::unexpected(opened.error());
    log().error("Git: %s; the run goes on without it", opened.error());
    gitError_ = opened.error().text;
    return {};
  }
  git_ = std::move(*opened);
  recorder_.useGit(git_.get(), options_.noFiles);
  return {};
}

// The repository's own problems are dealt with first, then the commit is made or declined. A
// status that is already nonzero, such as an interrupt's, is never replaced.
int BackupRunOutputs::settle(int status, const std::string& error, bool handled) {
  RunRecord& run = recorder_.run();
  run.error = error;
  // Counted before the commit, which is given the number; records failed further down are not in
  // it.
  const std::size_t failed = run.count(RecordOutcome::Failed);
  // A device the repository could not take fails the run as in the folder.
  if (status == 0 && failed > 0) status = 1;
  // So does a repository that could not be used.
  if (gitError_.empty() && git_ && !recorder_.gitRefusal().empty()) {
    // The recorder has already let go of its pointer, so the history can be destroyed here.
    gitError_ = recorder_.gitRefusal();
    git_.reset();
  }
  if (!gitError_.empty()) {
    if (status == 0) status = 1;
    // The error that ended the run outranks the repository's.
    if (run.error.empty()) run.error = "git: " + gitError_;
  }
  if (!git_) return status;
  // An interrupted, failed or unfinished run commits nothing.
  if (!error.empty() || !handled || util::interruptRequested()) {
    log().warning("Git: the run did not complete, nothing committed to %s", git_->directory());
    recorder_.uncommitted("not committed: the run did not complete");
    return status;
  }
  auto commit = git_->commit(RunClock::to_time_t(run.start), failed);
  if (!commit) {
    log().error("Git: %s", commit.error());
    run.error = "git: " + commit.error().text;
    recorder_.uncommitted("not committed: " + commit.error().text);
    return status == 0 ? 1 : status;
  }
  // Also set when nothing had changed and no new commit was needed.
  committed_ = true;
  recorder_.committed(commit->devices, options_.noFiles);
  if (options_.noFiles && recorder_.onlySecretsInRepository() > 0) {
    log().info("%s", onlySecretsLine(recorder_.onlySecretsInRepository()));
  }
  if (commit->committed) {
    log().info("Git: committed %s to %s: %s", commit->commitId.substr(0, 12), git_->directory(),
               commit->summary);
  } else {
    log().info("Git: nothing changed in %s, no commit: %s", git_->directory(), commit->summary);
  }
  return status;
}

// The record gets its final status and end time before either file is written. The report goes
// first: if it fails, run.status becomes 1 in time for the metrics to show it. A metrics failure
// comes too late for the report and changes only the returned status.
int BackupRunOutputs::publish(int status, bool interrupted) {
  RunRecord& run = recorder_.run();
  run.status = status;
  run.interrupted = interrupted;
  run.end = RunClock::now();
  if (!options_.report.empty()) {
    if (auto written = writeBackupReport(options_.report, run, out_); !written) {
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
