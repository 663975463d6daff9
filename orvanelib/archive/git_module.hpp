// The one boundary between the program and libgit2. The history (-git) and
// the night's diff (-diff) are built into a module of their own,
// zuvedur-git.so, with libgit2 and the libraries it brings; the program
// loads it only in a run that asks for either, so that no other run maps,
// relocates or initialises them.
//
// The module is found at one fixed place beside the program, set by the
// build: PREFIX/lib/x86_64-linux-gnu/zuvedur/zuvedur-git.so for
// PREFIX/bin/zuvedur on Debian (the package's /usr/lib/..., the build
// tree's lib/...), never through the working directory or the environment.
// A module owned by another user than root or the program's owner, or that
// others than its owner may write, is refused. The module's code resolves
// the program's own functions (the logger, the stop flag, the file module)
// from the program itself, which exports them for it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanelib/archive/backup_git.hpp"
#include "util/error.hpp"

namespace orvcli {

// A repository opened for one run: BackupGit's operations (see there).
class GitHistory {
 public:
  virtual ~GitHistory() = default;
  virtual util::Result<void> useServer(const std::string& host, const std::string& serial) = 0;
  virtual const std::string& directory() const = 0;
  virtual void expect(std::size_t devices) = 0;
  virtual util::Result<void> stage(const std::string& adom, const std::string& device,
                                   std::string_view content, const std::string& metadata) = 0;
  virtual std::optional<std::string> headConfig(const std::string& adom,
                                                const std::string& device) = 0;
  virtual util::Result<void> stage(const std::string& adom, const std::string& device,
                                   std::string_view content, const std::string& metadata,
                                   const BackupGit::BlobId& id) = 0;
  virtual util::Result<BackupGit::BlobId> blobIdOf(std::string_view content) = 0;
  virtual bool sameAsHead(const std::string& adom, const std::string& device,
                          const BackupGit::BlobId& id) = 0;
  virtual util::Result<BackupGit::CommitResult> commit(std::time_t when, std::size_t failed) = 0;
};

// libgit2's patch of two buffers, libgit2 held for as long as it lives.
class GitDiffer {
 public:
  virtual ~GitDiffer() = default;
  // The unified diff (three lines of context) of `earlier` and `current`
  // under the name `path` ("--- a/PATH", "+++ b/PATH"); empty when equal.
  virtual util::Result<std::string> unifiedDiff(std::string_view path, std::string_view earlier,
                                                std::string_view current) = 0;
};

// What the module offers. `build` is the version text of the build it
// comes from: a module of another build is refused.
struct GitModule {
  const char* build;
  util::Result<std::unique_ptr<GitHistory>> (*openHistory)(const std::string& dir);
  std::unique_ptr<GitDiffer> (*newDiffer)();
};

// The module's table, for code linked with the module's sources (the unit
// tests); the module hands the same table out through its entry point.
const GitModule& linkedGitModule();

// The program's side: the module at its fixed place, loaded at the first
// call (later calls give the same answer). The error names the module.
util::Result<const GitModule*> loadGitModule();

// Where loadGitModule looks: PREFIX being the folder above the program's
// own, PREFIX/lib/x86_64-linux-gnu/zuvedur/zuvedur-git.so on Debian.
util::Result<std::string> gitModulePath();

// Loads the module at `path` (see loadGitModule), accepting it when owned by
// root or by `owner`.
util::Result<const GitModule*> loadGitModuleFile(const std::string& path, uid_t owner);

}  // namespace orvcli
