// Loose objects of the git history packed when they pile up, as git's own
// automatic gc would: one pack of the loose objects, flushed, then the
// loose copies removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "orvanelib/archive/backup_git_parts.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/gofmt.hpp"

namespace orvcli::gitparts {

namespace {

bool hex(std::string_view text) {
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// The ids of the loose objects under `objects` (their paths follow from
// them: a fleet's worth of paths is not held).
std::vector<git_oid> looseObjects(const std::string& objects) {
  std::vector<git_oid> found;
  for (int byte = 0; byte < 256; ++byte) {
    const std::string prefix = util::goSprintf("%02x", byte);
    const std::string folder = objects + prefix;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view rest = entry->d_name;
      if (rest.size() != GIT_OID_HEXSZ - 2 || !hex(rest)) continue;
      git_oid id;
      if (git_oid_fromstr(&id, (prefix + std::string(rest)).c_str()) != 0) continue;
      found.push_back(id);
    }
    ::closedir(dir);
  }
  return found;
}

// The file of a loose object.
std::string loosePath(const std::string& objects, const git_oid& id) {
  const std::string text = oidText(id);
  return objects + text.substr(0, 2) + "/" + text.substr(2);
}

bool hasPack(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).ends_with(".pack")) found = true;
  }
  ::closedir(dir);
  return found;
}

void flushFolderFiles(const std::string& folder, std::string_view stem) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!std::string_view(entry->d_name).starts_with(stem)) continue;
    util::FileDescriptor file(::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC));
    if (file.get() >= 0) (void)::fsync(file.get());
  }
  (void)::fsync(::dirfd(dir));
  ::closedir(dir);
}

// The bytes the packs of `folder` take.
std::uint64_t packBytes(const std::string& folder) {
  std::uint64_t total = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat info {};
    if (std::string_view(entry->d_name).ends_with(".pack") &&
        ::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0) {
      total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  ::closedir(dir);
  return total;
}

// Whether the loose objects are to be packed: more than `threshold`, or
// (the blobs being packed as they are written, what stays loose is each
// night's trees, large at a fleet's size) more bytes than a quarter of the
// packs, and at least kLooseBytesFloor.
bool packingDue(const std::string& objects, const std::vector<git_oid>& loose,
                std::size_t threshold) {
  constexpr std::uint64_t kLooseBytesFloor = std::uint64_t{1} << 20;
  if (loose.size() > threshold) return true;
  std::uint64_t bytes = 0;
  for (const git_oid& object : loose) {
    struct stat info {};
    if (::stat(loosePath(objects, object).c_str(), &info) == 0) {
      bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
  }
  return bytes >= kLooseBytesFloor && bytes > packBytes(objects + "pack") / 4;
}

}  // namespace

void refreshObjects(git_repository* repo) {
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repo) == 0) {
    (void)git_odb_refresh(odb);
    git_odb_free(odb);
  }
}

void packLooseObjects(git_repository* repo, const std::string& gitDir, std::size_t threshold) {
  const std::string objects = gitDir + "objects/";
  std::vector<git_oid> loose = looseObjects(objects);
  if (!packingDue(objects, loose, threshold)) return;
  git_packbuilder* raw = nullptr;
  auto warn = [&](int rc) {
    orvlib::log().warning("Git: the loose objects of %s stay unpacked: %s", gitDir, gitError(rc));
  };
  if (int rc = git_packbuilder_new(&raw, repo); rc < 0) return warn(rc);
  GitPtr<git_packbuilder, git_packbuilder_free> builder(raw);
  // One thread: each further one brings its own allocator arena, several
  // MB resident at a fleet's size, for a delta search that is not the
  // night's cost.
  git_packbuilder_set_threads(builder.get(), 1);
  const std::string packs = objects + "pack";
  // A first pack takes the history's objects by walking it, so that each
  // object comes with its path, which finds the deltas between the
  // versions of a file; later packs take the loose objects as they are.
  if (!hasPack(packs)) {
    git_revwalk* rawWalk = nullptr;
    if (int rc = git_revwalk_new(&rawWalk, repo); rc < 0) return warn(rc);
    GitPtr<git_revwalk, git_revwalk_free> walk(rawWalk);
    if (git_revwalk_push_head(walk.get()) == 0) {
      (void)git_revwalk_push_glob(walk.get(), "*");
      if (int rc = git_packbuilder_insert_walk(builder.get(), walk.get()); rc < 0) return warn(rc);
    }
  }
  for (const git_oid& object : loose) {
    if (int rc = git_packbuilder_insert(builder.get(), &object, nullptr); rc < 0) {
      return warn(rc);
    }
  }
  if (int rc = git_packbuilder_write(builder.get(), packs.c_str(), 0, nullptr, nullptr); rc < 0) {
    return warn(rc);
  }
  // The pack is on disk before a loose copy goes.
  const std::string name = git_packbuilder_name(builder.get());
  flushFolderFiles(packs, "pack-" + name);
  std::size_t removed = 0;
  for (const git_oid& object : loose) {
    removed += ::unlink(loosePath(objects, object).c_str()) == 0 ? 1 : 0;
  }
  // Their folders too, once empty (as git's prune-packed does).
  for (int byte = 0; byte < 256; ++byte) {
    (void)::rmdir((objects + util::goSprintf("%02x", byte)).c_str());
  }
  refreshObjects(repo);
  orvlib::log().info("Git: packed %d loose objects of %s", removed, gitDir);
}

}  // namespace orvcli::gitparts
