// The run's hold on a git repository: its own flock(2) lock, git's index
// lock, and the strays of runs that died.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "orvanelib/archive/backup_git_parts.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/gofmt.hpp"

namespace orvcli::gitparts {

namespace {

constexpr std::string_view kMarker = "zuvedur ";

// The first bytes of a small file, empty when it cannot be read.
std::string headOf(const std::string& path) {
  util::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return {};
  std::array<char, 64> bytes{};
  const ssize_t n = ::read(file.get(), bytes.data(), bytes.size());
  return n > 0 ? std::string(bytes.data(), static_cast<std::size_t>(n)) : std::string();
}

// Removes what runs of zuvedur that died left in .git: their new indexes
// ("zuvedur-index-PID" and its lock), unfinished packs ("zuvedur-pack-PID"
// and its index) and marked locks not yet linked ("zuvedur-lock-PID"). Only the lock's holder calls
// this, so no run that could still use them is alive.
void removeStrays(const std::string& gitDir) {
  DIR* dir = ::opendir(gitDir.c_str());
  if (dir == nullptr) return;
  std::size_t removed = 0;
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with("zuvedur-staged-")) folders.push_back(gitDir + std::string(name));
    if (!name.starts_with("zuvedur-index-") && !name.starts_with("zuvedur-pack-") &&
        !name.starts_with("zuvedur-lock-")) {
      continue;
    }
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  for (const std::string& folder : folders) removed += removeFolder(folder);
  ::closedir(dir);
  if (removed > 0) {
    orvlib::log().info("Git: removed %d temporary files of earlier runs from %s", removed, gitDir);
  }
}

}  // namespace

std::size_t removeFolder(const std::string& path) {
  std::size_t removed = 0;
  if (DIR* dir = ::opendir(path.c_str())) {
    std::vector<std::string> folders;  // a staged ADOM folder
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
        ++removed;
      } else if (errno == EISDIR || errno == EPERM) {
        folders.push_back(path + "/" + std::string(name));
      }
    }
    ::closedir(dir);
    for (const std::string& folder : folders) removed += removeFolder(folder);
  }
  ::rmdir(path.c_str());
  return removed;
}

std::string gitError(int code) {
  const git_error* error = git_error_last();
  if (error != nullptr && error->message != nullptr) return error->message;
  return util::goSprintf("libgit2 error %d", code);
}

util::Error gitFailure(std::string_view what, int code) {
  return util::Error{util::goSprintf("%s: %s", what, gitError(code))};
}

std::string oidText(const git_oid& id) {
  std::array<char, GIT_OID_HEXSZ + 1> text{};
  git_oid_tostr(text.data(), text.size(), &id);
  return text.data();
}

util::Error lockInUse(const std::string& workTree, const std::string& path) {
  struct stat info {};
  std::string age = "of unknown age";
  if (::lstat(path.c_str(), &info) == 0) {
    const long long seconds = std::max<long long>(0, std::time(nullptr) - info.st_mtime);
    age = util::goSprintf("%d s old", seconds);
  }
  return util::Error{util::goSprintf(
      "the git repository %s is in use by another process: %s exists, %s (make sure no git "
      "process runs there; if one crashed there earlier, remove the file manually to continue)",
      workTree, path, age)};
}

util::Result<RepositoryLock> RepositoryLock::take(const std::string& gitDir,
                                                  const std::string& workTree,
                                                  const std::string& branch) {
  const std::string path = gitDir + "zuvedur.flock";
  util::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return util::errorf("cannot lock the git repository %s: %s: %s", workTree, path,
                        std::strerror(errno));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return util::errorf(
          "the git repository %s is in use by another run of zuvedur (%s is locked)", workTree,
          path);
    }
    return util::errorf("cannot lock the git repository %s: %s: %s", workTree, path,
                        std::strerror(errno));
  }
  const std::string indexLock = gitDir + "index.lock";
  struct stat lockInfo {};
  if (::lstat(indexLock.c_str(), &lockInfo) == 0) {
    const std::string owner = headOf(indexLock);
    if (!owner.starts_with(kMarker)) return std::unexpected(lockInUse(workTree, indexLock));
    // Ours, and no run of ours is alive: its holder died.
    ::unlink(indexLock.c_str());
    const std::string branchLock = gitDir + branch + ".lock";
    struct stat branchInfo {};
    if (::lstat(branchLock.c_str(), &branchInfo) == 0 && branchInfo.st_mtime >= lockInfo.st_mtime) {
      ::unlink(branchLock.c_str());
    }
    std::string pid = owner.substr(kMarker.size());
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\0')) pid.pop_back();
    orvlib::log().warning(
        "Git: took over the lock %s that an earlier run (process %s) left when it ended", indexLock,
        pid);
  }
  removeStrays(gitDir);
  return RepositoryLock(std::move(fd));
}

util::Result<IndexLock> IndexLock::take(const std::string& gitDir, const std::string& workTree) {
  std::string path = gitDir + "index.lock";
  // The lock appears with its marker in it (linked from a file written
  // first, which fails as O_EXCL would when the lock exists): a run killed
  // at any point leaves no lock that a later run could not tell as ours.
  const std::string marked = gitDir + util::goSprintf("zuvedur-lock-%d", ::getpid());
  ::unlink(marked.c_str());
  util::FileDescriptor fd(::open(marked.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  auto written = fd.get() < 0 ? util::errorf("%s", std::strerror(errno))
                              : util::writeAll(fd, util::goSprintf("%s%d\n", kMarker, ::getpid()));
  if (written) written = fd.close();
  if (!written) {
    ::unlink(marked.c_str());
    return util::errorf("cannot lock the git repository %s: %s: %s", workTree, marked,
                        written.error());
  }
  int linked = ::link(marked.c_str(), path.c_str());
  int cause = errno;
  ::unlink(marked.c_str());
  if (linked != 0 && cause != EEXIST) {
    // A file system without hard links: created, then marked.
    util::FileDescriptor lock(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    linked = lock.get() < 0 ? -1 : 0;
    cause = errno;
    if (linked == 0) (void)util::writeAll(lock, util::goSprintf("%s%d\n", kMarker, ::getpid()));
  }
  if (linked != 0) {
    if (cause == EEXIST) return std::unexpected(lockInUse(workTree, path));
    return util::errorf("cannot lock the git repository %s: %s: %s", workTree, path,
                        std::strerror(cause));
  }
  return IndexLock(path);
}

IndexLock::~IndexLock() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace orvcli::gitparts
