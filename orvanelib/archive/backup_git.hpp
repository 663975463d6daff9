// The configuration history in git (getConfigs -git DIR): a repository with
// a working tree that holds the latest configuration of each device as
// ADOM/DEVICE.conf and its metadata as ADOM/DEVICE.xml (the folder's formats),
// with at most one commit per run, so that `git log -p` shows every change.
//
// A run stages what it receives and commits once at its end. Until then the
// repository's HEAD, index and working tree are untouched (staging adds to
// the object database only what the commit will hold). A run holds a lock
// of its own on the repository (flock(2) on .git/zuvedur.flock) from open
// to its end; git's index lock (index.lock) is taken for the commit. One
// that a dead run of ours left is taken over; one held by another process
// is never waited on and is reported with its path and age.
//
// After a commit, the work tree, the index and HEAD agree for every file
// the run manages; a run that finds them apart (an earlier run killed, a
// disk that was full) brings them back to HEAD before it goes on. Nothing
// is written through a symbolic link. The repository records the server it
// holds (its serial number in .zuvedur-server at its top, and a last line
// "Server: HOST (SERIAL)" in each commit message).
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // A configuration's blob id as git names it (40 hexadecimal digits),
  // hashed once for both sameAsHead and stage.
  struct BlobId {
    std::string hex;
  };
  struct CommitResult {
    bool committed = false;                // false: nothing changed, HEAD stays
    std::string commitId;                  // 40 hex digits when committed
    std::string summary;                   // "3 changed, 1 new, 2 unchanged; 1 failed"
    std::vector<BackupGitChange> devices;  // in staging order
  };

  // Opens the repository whose working tree is `dir`, or creates one there
  // (non-bare, branch "main") when `dir` is an empty folder or does not
  // exist in an existing folder. Fails, naming `dir`, when it is anything
  // else than the top of a non-bare repository, when it is owned by another
  // user (with git's remedy), when its HEAD is detached, when another run
  // holds it or another process holds its index lock, or when its files
  // cannot be brought back to HEAD.
  static util::Result<BackupGit> open(const std::string& dir);

  // The server this run backs up (`host` as the run names it, `serial` its
  // serial number). Fails, naming both, when the repository holds another
  // server's configurations.
  util::Result<void> useServer(const std::string& host, const std::string& serial);

  BackupGit(BackupGit&&) noexcept;
  BackupGit& operator=(BackupGit&&) noexcept;
  ~BackupGit();

  const std::string& directory() const;
  // Up to `devices` will be staged: their list is sized once.
  void expect(std::size_t devices);

  // Stages `content`, the configuration of `device` in `adom` as the
  // repository keeps it (what is compared with HEAD), and its metadata
  // document. Only a device whose configuration differs from HEAD's gets
  // objects. Fails, saying why, when a file name would leave the repository
  // or land in its .git folder, when a device staged earlier in this run has
  // the same files, when HEAD holds something else than a file at one of the
  // paths, when the work tree cannot hold its files (a name too long, a file
  // where its folder goes, a symbolic link on the way), or when the content
  // cannot be stored.
  util::Result<void> stage(const std::string& adom, const std::string& device,
                           std::string_view content, const std::string& metadata);
  // The same for a configuration whose blob id the caller has (blobIdOf);
  // `metadata` is read only for one that differs from HEAD's.
  util::Result<void> stage(const std::string& adom, const std::string& device,
                           std::string_view content, const std::string& metadata, const BlobId& id);
  // HEAD's configuration of `device` in `adom` (ADOM/DEVICE.conf), what a
  // new one is compared with; nullopt when HEAD holds none.
  std::optional<std::string> headConfig(const std::string& adom, const std::string& device);
  static util::Result<BlobId> blobIdOf(std::string_view content);
  // Whether the configuration of blob `id` is byte for byte HEAD's
  // configuration of `device`: nothing of HEAD's is read or inflated.
  bool sameAsHead(const std::string& adom, const std::string& device, const BlobId& id);

  // Makes the run's commit on the branch HEAD names, authored and committed
  // by "zuvedur <zuvedur@HOST>" at `when`: every staged device whose
  // configuration differs from HEAD's (or is not there) gets both files;
  // the others keep theirs. No commit when nothing differs. The message is
  // the summary line, a blank line, "ADOM/DEVICE: changed" or "new" per
  // such device, and "Server: HOST (SERIAL)" when useServer named one.
  // Takes the index lock for the update (failing at once when it is held)
  // and updates HEAD's branch only when it still points where it did when
  // read; on any failure, or when a stop signal arrives before the branch
  // moves, HEAD and the index are as before. A file of the work tree that
  // cannot be written (or was changed by hand) fails the commit after the
  // branch moved, naming it; the next run brings it back. `failed` is the
  // number of the run's failed devices, for the summary.
  util::Result<CommitResult> commit(std::time_t when, std::size_t failed);

 private:
  struct State;
  explicit BackupGit(std::unique_ptr<State> state);
  // The id (20 bytes) of HEAD's blob ADOM/DEVICE.conf, or null.
  const unsigned char* headEntry(const std::string& adom, const std::string& device);
  std::unique_ptr<State> state_;
};

}  // namespace orvcli
