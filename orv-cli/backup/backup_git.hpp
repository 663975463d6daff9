// The configuration history in git (getConfigs -git DIR): a repository with
// a working tree that holds the latest configuration of each device as
// ADOM/DEVICE.conf and its metadata as ADOM/DEVICE.xml (the folder's formats),
// with at most one commit per run, so that `git log -p` shows every change.
//
// A run stages what it receives and commits once at its end. Until then the
// repository's HEAD, index and working tree are untouched (staging only adds
// objects to the object database, which git's own gc removes when unused).
// The index lock (index.lock, as git itself takes it) is the sign of a
// repository in use: never waited on, reported with its path.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace orvcli {

// What a commit did with one staged device, compared with HEAD.
struct BackupGitChange {
  enum class Kind { New, Changed, Unchanged };
  std::string adom;
  std::string device;
  Kind kind = Kind::New;
  std::vector<std::string> files;  // written into the working tree, absolute paths
};

class BackupGit {
 public:
  struct CommitResult {
    bool committed = false;                // false: nothing changed, HEAD stays
    std::string commitId;                  // 40 hex digits when committed
    std::string summary;                   // "3 changed, 1 new, 2 unchanged; 1 failed"
    std::vector<BackupGitChange> devices;  // in staging order
  };

  // Opens the repository whose working tree is `dir`, or creates one there
  // (non-bare, branch "main") when `dir` does not exist or is an empty
  // folder. Fails, naming `dir`, when it is anything else than the top of a
  // non-bare repository, when its HEAD is detached, or when its index lock
  // exists ("... is in use by another run: PATH exists").
  static util::Result<BackupGit> open(const std::string& dir);

  BackupGit(BackupGit&&) noexcept;
  BackupGit& operator=(BackupGit&&) noexcept;
  ~BackupGit();

  const std::string& directory() const;

  // Stages the configuration of `device` in `adom` (the bytes of the file
  // `configPath`, unfiltered) and its metadata document. Fails, saying why,
  // when a file name would leave the repository or land in its .git folder,
  // when a device staged earlier in this run has the same files, when HEAD
  // holds something else than a file at one of the paths, or when the
  // content cannot be stored.
  util::Result<void> stage(const std::string& adom, const std::string& device,
                           const std::string& configPath, const std::string& metadata);

  // Makes the run's commit on the branch HEAD names, authored and committed
  // by "zuvedur <zuvedur@HOST>" at `when`: every staged device whose
  // configuration differs from HEAD's (or is not there) gets both files;
  // the others keep theirs. No commit when nothing differs. The message is
  // the summary line, a blank line, and "ADOM/DEVICE: changed" or "new" per
  // such device. Takes the index lock for the update (failing at once when it
  // is held) and updates HEAD's branch only when it still points where it
  // did when read; on any failure, or when a stop signal arrives before the
  // branch moves, HEAD and the index are as before. `failed` is the number of
  // the run's failed devices, for the summary.
  util::Result<CommitResult> commit(std::time_t when, std::size_t failed);

 private:
  struct State;
  explicit BackupGit(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvcli
