// The pieces of the git history below BackupGit: libgit2 ownership, the
// run's hold on the repository (its own lock and git's index lock), the
// work tree's files written without following a symbolic link, the index
// brought in line with a tree, the work tree brought back to HEAD after a
// run that did not finish, and the packing of loose objects.
#pragma once

#include <git2.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/archive/backup_git.hpp"
#include "util/error.hpp"
#include "util/file.hpp"

namespace orvcli::gitparts {

template <typename T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using GitPtr = std::unique_ptr<T, GitFree<T, Free>>;

using Tree = GitPtr<git_tree, git_tree_free>;
using TreeEntry = GitPtr<git_tree_entry, git_tree_entry_free>;
using Reference = GitPtr<git_reference, git_reference_free>;
using Commit = GitPtr<git_commit, git_commit_free>;
using Signature = GitPtr<git_signature, git_signature_free>;
using Index = GitPtr<git_index, git_index_free>;
using Blob = GitPtr<git_blob, git_blob_free>;
using Repository = GitPtr<git_repository, git_repository_free>;

// libgit2's text for the failure just reported.
std::string gitError(int code);
util::Error gitFailure(std::string_view what, int code);
std::string oidText(const git_oid& id);

// The file at the top of the work tree that names the server the
// repository holds (its serial number).
inline constexpr const char* kServerFile = ".zuvedur-server";
// The prefix of the work tree's temporary files.
inline constexpr const char* kTemporaryPrefix = ".zuvedur-tmp-";

// The run's own lock, .git/zuvedur.flock, held with flock(2) for the whole
// run: the kernel releases it when the process ends, however it ends. Its
// holder knows that no other run of zuvedur is using the repository, so
// that git's index lock marked as ours, and the temporary files of ours in
// .git and in the work tree, were left by a run that died.
class RepositoryLock {
 public:
  // Fails when another run holds the lock, or git's index lock is held by
  // another process (naming the file, its age and git's remedy). Takes over
  // an index lock (and the branch's lock) left by a dead run, with one
  // WARNING, and removes the strays of dead runs in .git.
  static util::Result<RepositoryLock> take(const std::string& gitDir, const std::string& workTree,
                                           const std::string& branch);

 private:
  explicit RepositoryLock(util::FileDescriptor fd) : fd_(std::move(fd)) {}
  util::FileDescriptor fd_;
};

// Removes the files of the folder `path`, then the folder; returns how
// many files went.
std::size_t removeFolder(const std::string& path);

// "the git repository R is in use: PATH exists, N s old (...git's remedy)".
util::Error lockInUse(const std::string& workTree, const std::string& path);

// git's index lock, taken with O_EXCL as git takes it and marked as ours
// ("zuvedur PID"); removed on destruction.
class IndexLock {
 public:
  static util::Result<IndexLock> take(const std::string& gitDir, const std::string& workTree);
  IndexLock(IndexLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  IndexLock& operator=(IndexLock&&) = delete;
  ~IndexLock();

 private:
  explicit IndexLock(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A tree's entries as git stores them ("MODE NAME", a zero byte, the 20
// bytes of the id), in git's order, held as the tree object's own bytes
// and where each entry starts: a fleet's folder costs its text and four
// bytes an entry, not a parsed object per entry.
class TreeEntries {
 public:
  struct Entry {
    std::string_view mode;  // octal digits, "40000" for a tree
    std::string_view name;
    const unsigned char* id;  // 20 bytes
    bool tree() const { return mode == "40000"; }
    // A file's (or a link's) bytes, not a folder nor another repository's commit.
    bool blob() const { return !tree() && mode != "160000"; }
    // The entry as the tree object holds it.
    std::string_view bytes() const {
      return {mode.data(),
              static_cast<std::size_t>(id + GIT_OID_RAWSZ -
                                       reinterpret_cast<const unsigned char*>(mode.data()))};
    }
  };
  // Fails on bytes that are not a tree git would write (an entry cut
  // short, an empty name or one with '/', entries out of order or twice).
  static util::Result<TreeEntries> parse(std::string bytes);
  // The tree `id`'s entries, read from `odb`.
  static util::Result<TreeEntries> read(git_odb* odb, const git_oid& id);
  std::size_t size() const { return starts_.size(); }
  Entry at(std::size_t i) const;
  // The entry named `name` (file or folder), or null.
  std::optional<Entry> find(std::string_view name) const;

 private:
  std::string bytes_;
  std::vector<std::uint32_t> starts_;
};

// git's order of a tree's entries: by their bytes, a folder's name as if
// it ended with '/'.
int compareEntries(std::string_view a, bool aTree, std::string_view b, bool bTree);

// An entry a tree gains, or has replaced when it holds one of that name.
struct TreeUpdate {
  std::string_view name;
  git_oid id;
  bool tree = false;
};

// The entries of `head` (none when null) with `updates` put in (in git's
// order, each name once), handed to `each` as the tree object's bytes, in
// git's order; returns their total size.
std::uint64_t mergeEntries(const TreeEntries* head, std::span<const TreeUpdate> updates,
                           const std::function<void(std::string_view)>& each);

// One file of the work tree ("ADOM/NAME" or a name at the top) and the
// blob it holds.
struct TreeFile {
  // What the index keeps of a written file's status (git's index entry
  // holds 32 bits of each): a fleet's list does not carry whole stat
  // structures.
  struct Status {
    std::int32_t ctime = 0;
    std::uint32_t ctimeNs = 0;
    std::int32_t mtime = 0;
    std::uint32_t mtimeNs = 0;
    std::uint32_t dev = 0;
    std::uint32_t ino = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t size = 0;
    bool written = false;
    void fill(const struct stat& info);
  };
  std::string path;
  git_oid id;
  Status written{};  // filled once written
  // Its copy in the staging folder, when one was made (0: none): named by
  // its number there, or as `path` in its ADOM's folder there (a fleet's
  // list holds no copy names).
  std::uint32_t copy = 0;
  bool copyInFolder = false;
  std::string copyName() const { return copyInFolder ? path : std::to_string(copy); }
};

// The run's copies of the files it will write into the work tree, made
// while staging (.git/zuvedur-staged-PID), so that the commit renames them
// into place instead of reading each blob back. Removed on destruction.
class StagingFolder {
 public:
  StagingFolder() = default;
  StagingFolder(StagingFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        fd_(std::move(other.fd_)),
        count_(other.count_),
        folders_(std::move(other.folders_)) {}
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() { clear(); }
  // A copy of `bytes` (mode 0644 less the umask); its number (from 1). Its
  // name in the folder is the number's decimal digits, or with `folder`
  // `folder`/`name` (see writeTreeFiles): nameOf tells it.
  util::Result<std::uint32_t> add(const std::string& gitDir, std::string_view bytes,
                                  const std::string& folder = {}, const std::string& name = {});
  static std::string nameOf(std::uint32_t number, const std::string& folder = {},
                            const std::string& name = {}) {
    return folder.empty() ? std::to_string(number) : folder + "/" + name;
  }
  // Removes the copy `name`.
  void remove(const std::string& name) const;
  int fd() const { return fd_.get(); }
  // Removes the folder and what is left in it.
  void clear();

 private:
  std::string path_;
  util::FileDescriptor fd_;
  std::size_t count_ = 0;
  std::set<std::string> folders_;
};

// Writes each blob at its path below the open top folder `top`, in the
// given (path) order, folder by folder, never through a symbolic link,
// without flushing (the next run repairs from HEAD what a crash left).
// Copies staged as FOLDER/NAME are those of a folder the work tree does not
// have: the staged folder is renamed into place whole (file by file when
// the folder appeared meanwhile).
// Files written have their status filled;
// the texts of the failures are returned ("PATH: cause"), one per file not
// written.
std::vector<std::string> writeTreeFiles(git_repository* repo, int top, std::vector<TreeFile>& files,
                                        const StagingFolder* copies = nullptr);

// A new index beside the repository's (.git/zuvedur-index-PID), removed
// on destruction unless installed. The caller holds the index lock.
class NewIndex {
 public:
  // The index with `files` put in (with their status, zero when not written
  // yet), made that of `tree` first when the index is empty or missing.
  static util::Result<NewIndex> make(const std::string& gitDir, const git_tree* tree,
                                     const std::vector<TreeFile>& files);
  NewIndex(NewIndex&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        target_(std::move(other.target_)),
        index_(std::move(other.index_)) {}
  NewIndex& operator=(NewIndex&&) = delete;
  ~NewIndex();
  // Renames it over the repository's index.
  util::Result<void> install();
  // Puts `files` in again (with their status now) and writes it anew, to
  // be installed again: the index is not read back from its file.
  util::Result<void> update(const std::vector<TreeFile>& files);

 private:
  NewIndex(std::string path, std::string target)
      : path_(std::move(path)), target_(std::move(target)) {}
  std::string path_;
  std::string target_;
  Index index_;
};

// Brings the files the run manages (ADOM/DEVICE.conf and .xml, and the
// server file) back to HEAD's content in the work tree and the index when
// a run that did not finish left them apart: a file missing, or holding
// what the commit before HEAD held. One WARNING names how many; files that
// hold anything else were changed by hand: left alone, named in a WARNING,
// and returned. Removes the temporary files dead runs left in the work
// tree. The caller holds the repository lock.
util::Result<std::set<std::string>> repairFromHead(git_repository* repo, int top,
                                                   const std::string& gitDir,
                                                   const std::string& workTree,
                                                   const git_commit* head);

// A delta base: the bytes of a blob stored whole, indexed for deltas.
class DeltaBase {
 public:
  explicit DeltaBase(std::string bytes);
  // `target` as a delta on these bytes in git's delta format, or empty
  // when it would be longer than `limit` bytes.
  std::string deltaOf(std::string_view target, std::size_t limit) const;

 private:
  std::size_t slotOf(std::uint32_t hash) const;
  std::string bytes_;
  std::vector<std::uint32_t> slots_;  // per hash of an aligned block: its offset
  int shift_ = 32;
};

// An object of a pack: its id, where its entry starts, the CRC-32 of the entry.
struct PackedObject {
  git_oid id;
  std::uint64_t offset;
  std::uint32_t crc;
};

// Ends the pack being written at `path` (`size` bytes so far, `objects` in
// it, its header's count left to fill): its count, its SHA-1, its index,
// both flushed and renamed into `packs` (objects/pack/). Returns the
// pack's path without its ending.
util::Result<std::string> installPack(util::FileDescriptor& pack, const std::string& path,
                                      std::uint64_t size, const std::vector<PackedObject>& objects,
                                      const std::string& packs);
void appendBig32(std::string& out, std::uint32_t value);
// Makes libgit2 see the packs as they are now.
void refreshObjects(git_repository* repo);

// Merges the packs of the repository into one when they are more than
// `limit` (each night adds one): their entries copied as they are (each
// pack holds whole the objects its deltas need), then the merged ones
// removed. Packs marked to keep, or that hold an object another one holds
// too, are left. Failures are logged at WARNING: the packs stay.
void mergePacks(git_repository* repo, const std::string& gitDir, std::size_t limit);

// The run's new blobs, written straight into one pack as they are staged
// (.git/zuvedur-pack-PID until the commit), each whole or as a delta on the
// last blob of its kind stored whole (the fleet's configurations share most
// of their text): one file for a night instead of a file per object, and
// no later packing that searches for deltas. Removed on destruction unless
// finished.
class NightPack {
 public:
  enum Kind { Configuration, Metadata };
  NightPack();
  NightPack(const NightPack&) = delete;
  NightPack& operator=(const NightPack&) = delete;
  ~NightPack();
  // Adds the blob `id` holding `bytes` (once: a blob added before is left).
  util::Result<void> add(const std::string& gitDir, const git_oid& id, std::string_view bytes,
                         Kind kind);
  bool empty() const { return objects_.empty(); }
  // Ends the pack, writes its index, and puts both among the repository's
  // packs (unflushed: the commit flushes the file system before the branch
  // names them).
  util::Result<void> finish(git_repository* repo);
  // Removes an unfinished pack.
  void clear();

 private:
  struct Base {
    std::unique_ptr<DeltaBase> delta;
    std::uint64_t offset = 0;
    std::string previous;  // the last blob stored as a long delta on it
    std::size_t sinceTrial = 0;
  };
  static bool betterBase(Base& base, std::string_view bytes, std::size_t size);
  util::Result<void> start(const std::string& gitDir);
  util::Result<void> write(const PackedObject& object, std::string_view entry);
  bool holds(const git_oid& id) const;
  void remember(std::size_t index);
  void release();

  std::string path_;   // the pack being written; its index is path_ + ".idx"
  std::string packs_;  // objects/pack/
  util::FileDescriptor fd_;
  std::uint64_t size_ = 0;
  std::vector<PackedObject> objects_;
  std::vector<std::uint32_t> slots_;  // objects_ by id, open addressing
  Base bases_[2];
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
};

// Writes into `odb` the tree of `head`'s entries (none when null) with
// `updates` put in (in git's order, each name once), made as it is
// written (a loose object, which later packing stores as a delta on the
// nights before); returns its id. Fails when an update would put a file
// where `head` holds a folder, or a folder where it holds a file.
util::Result<git_oid> writeTree(git_odb* odb, const TreeEntries* head,
                                std::span<const TreeUpdate> updates);

// Packs the loose objects into one pack when they are more than
// `threshold`, then removes them. Failures are logged at WARNING: the
// objects stay loose.
void packLooseObjects(git_repository* repo, const std::string& gitDir, std::size_t threshold);

}  // namespace orvcli::gitparts

namespace orvcli {

// One libgit2 initialisation per open repository; libgit2 counts them.
struct GitLibrary {
  GitLibrary() { git_libgit2_init(); }
  ~GitLibrary() { git_libgit2_shutdown(); }
  GitLibrary(const GitLibrary&) = delete;
  GitLibrary& operator=(const GitLibrary&) = delete;
};

struct BackupGit::State {
  GitLibrary library;
  std::string workTree;  // absolute, without a trailing '/'
  std::string gitDir;    // with a trailing '/'
  gitparts::Repository repo;
  util::FileDescriptor top;  // the work tree's top folder
  std::optional<gitparts::RepositoryLock> lock;
  std::set<std::string> byHand;  // managed files the admin changed

  // The branch HEAD names ("refs/heads/main") and, unless it is unborn, its
  // commit and tree, read once per run.
  std::string branch;
  gitparts::Commit headCommit;
  gitparts::Tree headTree;

  // Per ADOM: its subtree's entries in HEAD (none when HEAD has none) or
  // why its devices cannot be kept.
  struct Adom {
    std::optional<gitparts::TreeEntries> entries;
    std::string problem;
    // Neither HEAD nor the work tree has its folder: its files are staged
    // in a folder of their own, which the commit moves into place whole.
    bool fresh = false;
  };
  std::map<std::string, Adom> adoms;

  struct Staged {
    std::string adom;
    std::string device;
    BackupGitChange::Kind kind;
    git_oid config;
    git_oid metadata;
    // Its files' numbers in `copies`, for a device that changed (0: none);
    // in the folder of its ADOM there, named as in the work tree, when the
    // work tree has no folder of that ADOM yet.
    std::uint32_t configCopy = 0;
    std::uint32_t metadataCopy = 0;
    bool inAdomFolder = false;
  };
  gitparts::StagingFolder copies;
  gitparts::NightPack pack;  // the staged blobs
  gitparts::GitPtr<git_odb, git_odb_free> odb;
  bool noObjects = false;  // a new repository: no blob to look for
  std::vector<Staged> staged;
  std::set<std::string> names;  // "ADOM/DEVICE" of each device staged (ADOM has no '/')

  std::string serverHost;
  std::string serverSerial;

  util::Result<void> readHead();
  // The repository's objects, opened once.
  util::Result<git_odb*> objects();
  const Adom& adom(const std::string& name);
  util::Result<void> checkWorkTree(const std::string& path, const char* ending) const;
  // Adds the blob `id` of `bytes` to the run's pack unless the history holds it.
  util::Result<void> store(const git_oid& id, std::string_view bytes,
                           gitparts::NightPack::Kind kind);
};

}  // namespace orvcli
