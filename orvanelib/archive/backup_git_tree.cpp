// The work tree and the index of the git history: files written without
// following a symbolic link, the index made that of a tree, and the files
// brought back to HEAD after a run that did not finish.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvanelib/archive/backup_git_parts.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/gofmt.hpp"

namespace orvcli::gitparts {

namespace {

// `n` keeps the names apart within one call of writeTreeFiles, the PID keeps them apart from those
// of other processes: file 3 of process 812 gets the prefix and then "812-3". removeTemporaries
// finds such names by the prefix.
std::string temporaryName(std::size_t n) {
  return util::goSprintf("%s%d-%d", kTemporaryPrefix, ::getpid(), n);
}

util::Result<void> writeBlobAt(git_repository* repo, int folder, const std::string& name,
                               TreeFile& file, std::size_t n) {
  git_blob* raw = nullptr;
  if (int rc = git_blob_lookup(&raw, repo, &file.id); rc < 0) {
    return std::unexpected(gitFailure("cannot read the blob", rc));
  }
  Blob blob(raw);
  // A view into the blob's own buffer: `blob` has to outlive the write.
  const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                               static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  struct stat info {};
  auto written = util::writeFileAtomicAt(folder, name, bytes, 0644, temporaryName(n), false, &info);
  if (written) file.written.fill(info);
  return written;
}

// Renames the staged copy `copy` to `name` in `folder` (replacing what is
// there, never following a link) and fills the file's status.
util::Result<void> moveCopy(int copies, const std::string& copy, int folder,
                            const std::string& name, TreeFile& file) {
  struct stat info {};
  // The status is read after the rename, not before: file systems commonly set a new ctime on
  // rename, and an index entry with the old one would make git hash the file again.
  if (::renameat(copies, copy.c_str(), folder, name.c_str()) != 0 ||
      ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return util::errorf("%s", std::strerror(errno));
  }
  file.written.fill(info);
  return {};
}

// The status of `name` in `folder`, moved there with its folder.
util::Result<void> statAt(int folder, const std::string& name, TreeFile& file) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return util::errorf("%s", std::strerror(errno));
  }
  file.written.fill(info);
  return {};
}

// A managed path: "ADOM/NAME.conf", "ADOM/NAME.xml", or the server file.
bool managed(std::string_view path) {
  // "root/fw1.conf" is managed, "a/b/fw1.conf" is not: apart from the server file, a path needs
  // exactly one slash.
  if (path == kServerFile) return true;
  const auto slash = path.find('/');
  if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  return path.ends_with(".conf") || path.ends_with(".xml");
}

// The stat data git compares with the work tree to tell, without reading it, that a file is
// unchanged. Mode, id and path are left to the caller.
void fillEntry(git_index_entry& entry, const TreeFile::Status& info) {
  entry.ctime.seconds = info.ctime;
  entry.ctime.nanoseconds = info.ctimeNs;
  entry.mtime.seconds = info.mtime;
  entry.mtime.nanoseconds = info.mtimeNs;
  entry.dev = info.dev;
  entry.ino = info.ino;
  entry.uid = info.uid;
  entry.gid = info.gid;
  entry.file_size = info.size;
}

// The blob of `path` in `tree`, or null when it has none.
bool blobAt(const git_tree* tree, const std::string& path, git_oid& id) {
  git_tree_entry* raw = nullptr;
  // A missing tree counts as one without the path: repairFromHead passes null when HEAD has no
  // parent. `id` is set only when the result is true.
  if (tree == nullptr || git_tree_entry_bypath(&raw, tree, path.c_str()) < 0) return false;
  TreeEntry entry(raw);
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return false;
  git_oid_cpy(&id, git_tree_entry_id(entry.get()));
  return true;
}

// Removes the temporary files of dead runs from the top folder and its
// folders (ours are named kTemporaryPrefix + PID).
void removeTemporaries(int top) {
  auto sweep = [](int folder) {
    // closedir also closes the descriptor given to fdopendir, so it gets a duplicate and the
    // caller's stays open.
    DIR* dir = ::fdopendir(::dup(folder));
    if (dir == nullptr) return;
    ::rewinddir(dir);  // the copy shares the offset of earlier reads
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name.starts_with(kTemporaryPrefix)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
  };
  sweep(top);
  DIR* dir = ::fdopendir(::dup(top));
  if (dir == nullptr) return;
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // One level down is enough, as managed paths have at most one folder. A symbolic link has the
    // type DT_LNK and is not entered.
    if (name == "." || name == ".." || name == ".git" || entry->d_type != DT_DIR) continue;
    if (auto folder = util::openFolderAt(::dirfd(dir), entry->d_name, false)) sweep(folder->get());
  }
  ::closedir(dir);
}

}  // namespace

// Cut to 32 bits like the fields of git's index, which keep the low bits only: a file of
// 4294967301 bytes gets the size 5.
void TreeFile::Status::fill(const struct stat& info) {
  ctime = static_cast<std::int32_t>(info.st_ctim.tv_sec);
  ctimeNs = static_cast<std::uint32_t>(info.st_ctim.tv_nsec);
  mtime = static_cast<std::int32_t>(info.st_mtim.tv_sec);
  mtimeNs = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  dev = static_cast<std::uint32_t>(info.st_dev);
  ino = static_cast<std::uint32_t>(info.st_ino);
  uid = info.st_uid;
  gid = info.st_gid;
  size = static_cast<std::uint32_t>(info.st_size);
  written = true;
}

// The first call makes the folder, so a run that stages nothing creates none. Numbers start at 1
// because writeTreeFiles reads 0 as "no staged copy". `gitDir` has to end in a slash, since the
// name is appended as it is.
util::Result<std::uint32_t> StagingFolder::add(const std::string& gitDir, std::string_view bytes,
                                               const std::string& folder, const std::string& name) {
  if (fd_.get() < 0) {
    path_ = gitDir + util::goSprintf("zuvedur-staged-%d", ::getpid());
    if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
      const int cause = errno;
      // Forgotten, so that clear() does not remove a folder this object never got.
      path_.clear();
      return util::errorf("%s", std::strerror(cause));
    }
    fd_ = util::FileDescriptor(
        ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd_.get() < 0) return util::errorf("%s: %s", path_, std::strerror(errno));
  }
  const auto number = static_cast<std::uint32_t>(++count_);
  const std::string copy = nameOf(number, folder, name);
  // The mode is the work tree's, not 0700, because writeTreeFiles may move the whole folder there
  // with one rename.
  if (!folder.empty() && !folders_.contains(folder)) {
    if (::mkdirat(fd_.get(), folder.c_str(), 0777) != 0 && errno != EEXIST) {
      return util::errorf("%s/%s: %s", path_, folder, std::strerror(errno));
    }
    folders_.insert(folder);
  }
  // Created with the work tree's mode (the umask applies), in a folder only
  // this run can enter.
  util::FileDescriptor file(::openat(fd_.get(), copy.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return util::errorf("%s/%s: %s", path_, copy, std::strerror(errno));
  auto written = util::writeAll(file, bytes);
  // Some file systems report a failed write only on close, so its result counts as well.
  if (written) written = file.close();
  if (!written) {
    ::unlinkat(fd_.get(), copy.c_str(), 0);
    return util::errorf("%s/%s: %s", path_, copy, written.error());
  }
  return number;
}

void StagingFolder::remove(const std::string& name) const {
  if (fd_.get() >= 0) ::unlinkat(fd_.get(), name.c_str(), 0);
}

void StagingFolder::clear() {
  if (path_.empty()) return;
  removeFolder(path_);
  path_.clear();
  fd_ = util::FileDescriptor();
}

// Files of one folder should stand next to each other: the folder is opened when its name differs
// from the previous file's, and the first file alone decides whether the staged folder is tried as
// a whole. A failure is collected and the remaining files are still written.
std::vector<std::string> writeTreeFiles(git_repository* repo, int top, std::vector<TreeFile>& files,
                                        const StagingFolder* copies) {
  std::vector<std::string> failures;
  std::string openName;
  util::Result<util::FileDescriptor> folder = util::fail("none");
  bool moved = false;  // the staged folder of `openName` is in place
  std::size_t n = 0;
  for (TreeFile& file : files) {
    const auto slash = file.path.find('/');
    const std::string adom = slash == std::string::npos ? "" : file.path.substr(0, slash);
    const std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
    // `n == 0` covers a first file in the top folder, whose empty folder name equals the initial
    // `openName`.
    if (adom != openName || n == 0) {
      openName = adom;
      // Never over anything: a folder that appeared meanwhile takes the files one by one.
      moved = copies != nullptr && !adom.empty() && file.copy != 0 && file.copyInFolder &&
              ::renameat2(copies->fd(), adom.c_str(), top, adom.c_str(), RENAME_NOREPLACE) == 0;
      // Opened after the rename, so that the descriptor is that of the folder just moved in. The
      // top folder is duplicated because `folder` closes what it holds.
      folder = adom.empty() ? util::Result<util::FileDescriptor>(util::FileDescriptor(::dup(top)))
                            : util::openFolderAt(top, adom, true);
      ++n;
    }
    // The order of the cases matters: a folder that did not open fails each of its files; a file
    // that came with its folder needs only its status; one without a copy is written from its
    // blob; the rest are renamed one by one. Two blobs of a first folder get `n` 2 and 3, as
    // opening it used 1.
    util::Result<void> written =
        !folder ? util::Result<void>(std::unexpected(folder.error()))
        : moved && file.copy != 0 && file.copyInFolder ? statAt(folder->get(), name, file)
        : file.copy == 0 || copies == nullptr
            ? writeBlobAt(repo, folder->get(), name, file, ++n)
            : moveCopy(copies->fd(), file.copyName(), folder->get(), name, file);
    if (!written) failures.push_back(util::goSprintf("%s: %s", file.path, written.error()));
  }
  // Not flushed: HEAD is the history's record, and a file that a crash
  // left empty or old is brought back from it by the next run.
  return failures;
}

// An index that was not installed is thrown away here, with the lock file libgit2 puts beside it
// when writing. After install() `path_` is empty and nothing is removed.
NewIndex::~NewIndex() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    ::unlink((path_ + ".lock").c_str());
  }
}

util::Result<void> NewIndex::install() {
  if (std::rename(path_.c_str(), target_.c_str()) != 0) {
    return util::errorf("the index %s could not be replaced: %s", target_, std::strerror(errno));
  }
  path_.clear();
  return {};
}

// Works on a copy, so the repository's index is unchanged until install(); on an early return the
// destructor of `made` removes the copy. `gitDir` has to end in a slash here too. With a null
// `tree`, an empty index gets the entries of `files` and no others.
util::Result<NewIndex> NewIndex::make(const std::string& gitDir, const git_tree* tree,
                                      const std::vector<TreeFile>& files) {
  NewIndex made(gitDir + util::goSprintf("zuvedur-index-%d", ::getpid()), gitDir + "index");
  ::unlink(made.path_.c_str());
  if (::access(made.target_.c_str(), F_OK) == 0) {
    // Copied a block at a time: a fleet's index is megabytes.
    auto copied = util::writeFileAtomic(made.path_, "", 0644);
    if (copied) copied = util::copyContent(made.target_, made.path_);
    if (!copied) {
      return util::errorf("cannot copy the index %s: %s", made.target_, copied.error());
    }
  }
  git_index* raw = nullptr;
  if (int rc = git_index_open(&raw, made.path_.c_str()); rc < 0) {
    return std::unexpected(gitFailure("cannot read the index", rc));
  }
  made.index_.reset(raw);
  // A first index is the tree's; later ones keep what the admin staged.
  if (tree != nullptr && git_index_entrycount(raw) == 0) {
    if (int rc = git_index_read_tree(raw, tree); rc < 0) {
      return std::unexpected(gitFailure("cannot update the index", rc));
    }
  }
  if (auto written = made.update(files); !written) return std::unexpected(written.error());
  return made;
}

util::Result<void> NewIndex::update(const std::vector<TreeFile>& files) {
  // Set again because install() empties it: after a further update, the destructor and install()
  // must know the file written below.
  path_ = git_index_path(index_.get());
  for (const TreeFile& file : files) {
    git_index_entry entry{};
    entry.mode = GIT_FILEMODE_BLOB;
    entry.id = file.id;
    entry.path = file.path.c_str();
    fillEntry(entry, file.written);
    if (int rc = git_index_add(index_.get(), &entry); rc < 0) {
      return std::unexpected(gitFailure("cannot update the index", rc));
    }
  }
  if (int rc = git_index_write(index_.get()); rc < 0) {
    return std::unexpected(gitFailure("cannot write the index", rc));
  }
  return {};
}

namespace {

// Whether the folder of `path` (if any) is a folder, not a symbolic link
// or a file: the devices of another one fail on their own, naming it.
bool inRealFolder(int top, const std::string& path) {
  const auto slash = path.find('/');
  if (slash == std::string::npos) return true;
  struct stat info {};
  const std::string folder = path.substr(0, slash);
  // A folder that is missing counts as real: judge then finds the file missing and has it written
  // again.
  return ::fstatat(top, folder.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode);
}

// What one managed file that status found apart from HEAD needs.
enum class Verdict { InLine, Repair, ByHand };

// A run that was cut short leaves content of HEAD or of its first parent; other content is taken
// for a change by hand. With blob B in HEAD and A in the parent, an index at A and a file at B
// give Repair, while a file at C gives ByHand whatever the index holds.
Verdict judge(git_repository* repo, int top, const std::string& path, const git_tree* headTree,
              const git_tree* before, git_index* index, git_oid& headId) {
  if (!blobAt(headTree, path, headId)) return Verdict::ByHand;  // not ours: HEAD lacks it
  git_oid earlier;
  const bool hadEarlier = blobAt(before, path, earlier);
  auto ours = [&](const git_oid* id) {
    // A null id stands for a file the index does not hold, which is no sign of a change by hand.
    // `earlier` has a value only when `hadEarlier` is true.
    return id == nullptr || git_oid_equal(id, &headId) ||
           (hadEarlier && git_oid_equal(id, &earlier));
  };
  const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), 0);
  if (!ours(entry != nullptr ? &entry->id : nullptr)) return Verdict::ByHand;
  struct stat info {};
  if (::fstatat(top, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Verdict::Repair;
  if (!S_ISREG(info.st_mode)) return Verdict::ByHand;
  if (info.st_size == 0) return Verdict::Repair;  // what a crash leaves of a file not yet flushed
  git_oid work;
  const std::string full = std::string(git_repository_workdir(repo)) + path;
  // Hashes the raw bytes without line-ending filters, just as writeBlobAt writes them. A file that
  // cannot be read is left alone.
  if (git_odb_hashfile(&work, full.c_str(), GIT_OBJECT_BLOB) < 0) return Verdict::ByHand;
  if (!ours(&work)) return Verdict::ByHand;
  // Matching content is not enough: when the index lacks the file or still holds the parent's
  // blob, the entry needs the repair.
  const bool inLine =
      entry != nullptr && git_oid_equal(&entry->id, &headId) && git_oid_equal(&work, &headId);
  return inLine ? Verdict::InLine : Verdict::Repair;
}

}  // namespace

// Temporaries go first, even without a HEAD. Then git's status lists the candidates, judge sorts
// them, and only those marked Repair are written and put in the index. The result holds the paths
// left as they are.
util::Result<std::set<std::string>> repairFromHead(git_repository* repo, int top,
                                                   const std::string& gitDir,
                                                   const std::string& workTree,
                                                   const git_commit* head) {
  std::set<std::string> byHand;
  removeTemporaries(top);
  if (head == nullptr) return byHand;
  git_tree* rawHead = nullptr;
  if (int rc = git_commit_tree(&rawHead, head); rc < 0) {
    return std::unexpected(gitFailure("cannot read HEAD's tree", rc));
  }
  Tree headTree(rawHead);
  Tree before;
  git_commit* parent = nullptr;
  // Failure to read the parent is no error: `before` stays null and only HEAD's content then
  // counts as ours.
  if (git_commit_parentcount(head) > 0 && git_commit_parent(&parent, head, 0) == 0) {
    Commit owned(parent);
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, parent) == 0) before.reset(raw);
  }
  git_index* rawIndex = nullptr;
  if (int rc = git_repository_index(&rawIndex, repo); rc < 0) {
    return std::unexpected(gitFailure("cannot read the index", rc));
  }
  Index index(rawIndex);
  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES | GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
  options.baseline = headTree.get();
  git_status_list* rawList = nullptr;
  if (int rc = git_status_list_new(&rawList, repo, &options); rc < 0) {
    return std::unexpected(gitFailure("cannot compare the work tree with HEAD", rc));
  }
  GitPtr<git_status_list, git_status_list_free> list(rawList);
  std::vector<TreeFile> repairs;
  for (std::size_t i = 0; i < git_status_list_entrycount(list.get()); ++i) {
    const git_status_entry* status = git_status_byindex(list.get(), i);
    // One delta is enough: it gives the path, and judge looks at the index and the file itself.
    const git_diff_delta* delta =
        status->head_to_index != nullptr ? status->head_to_index : status->index_to_workdir;
    if (delta == nullptr) continue;
    const std::string path =
        delta->old_file.path != nullptr ? delta->old_file.path : delta->new_file.path;
    if (!managed(path) || !inRealFolder(top, path)) continue;
    git_oid headId;
    switch (judge(repo, top, path, headTree.get(), before.get(), index.get(), headId)) {
      case Verdict::InLine:
        break;
      case Verdict::Repair:
        repairs.push_back({path, headId, {}, {}});
        break;
      case Verdict::ByHand:
        byHand.insert(path);
        break;
    }
  }
  if (!byHand.empty()) {
    std::vector<std::string> names(byHand.begin(), byHand.end());
    orvlib::log().warning("Git: %d files of %s were changed by hand and are left as they are: %s",
                          names.size(), workTree, util::goSprintf("%v", names));
  }
  if (repairs.empty()) return byHand;
  // Taken only when there is something to write, and kept in scope until the new index is
  // installed.
  auto lock = IndexLock::take(gitDir, workTree);
  if (!lock) return std::unexpected(lock.error());
  // The index is not replaced when a file could not be written, so the next run finds the
  // difference again.
  if (auto failures = writeTreeFiles(repo, top, repairs); !failures.empty()) {
    return util::errorf("cannot bring %d files back to HEAD's content: %s", failures.size(),
                        failures.front());
  }
  // Made after the files, whose fresh status it records. No tree is passed: apart from the
  // repaired paths, the entries stay as they are.
  auto newIndex = NewIndex::make(gitDir, nullptr, repairs);
  if (!newIndex) return std::unexpected(newIndex.error());
  if (auto installed = newIndex->install(); !installed) return std::unexpected(installed.error());
  orvlib::log().warning(
      "Git: %d files of %s were apart from HEAD (an earlier run did not finish): brought back to "
      "HEAD's content",
      repairs.size(), workTree);
  return byHand;
}

}  // namespace orvcli::gitparts
