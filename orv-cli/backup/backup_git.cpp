/*
 * Keeps the backups in a git repository through libgit2, one folder per ADOM with a .conf and a
 * .xml file per device. open creates or checks the repository, stage stores a device's two files
 * as blobs and remembers their ids, and commit compares those ids with HEAD and builds the tree,
 * commit object and index from what differs. Until commit moves the branch, these two write only
 * unreferenced objects and temporary files, so an early return leaves the history and the working
 * tree as they were. After the move, the index is renamed into place and the working files are
 * written last.
 */
#include "orv-cli/backup/backup_git.hpp"

#include <fcntl.h>
#include <git2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/file.hpp"
#include "util/gofmt.hpp"
#include "util/interrupt.hpp"

namespace orvcli {

namespace fs = std::filesystem;

namespace {

// The free function is a template argument, so the deleter holds no data; unique_ptr does not call
// it for a null pointer, which lets an empty Commit or Tree stand for an unborn branch.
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
using TreeBuilder = GitPtr<git_treebuilder, git_treebuilder_free>;

// libgit2's text for the failure just reported.
std::string gitError(int code) {
  // libgit2 keeps one last error per thread, so this has to run before another libgit2 call can
  // replace it.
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

// One libgit2 initialisation per open repository; libgit2 counts them.
struct Library {
  Library() { git_libgit2_init(); }
  ~Library() { git_libgit2_shutdown(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

// A name that stays one entry of the folder it is put in, outside git's own.
util::Result<void> checkComponent(std::string_view name) {
  if (auto plain = orvlib::checkPlainFileName(name); !plain) return plain;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Compared in lower case because on a file system that ignores case ".GIT" is the same folder.
  if (lower == ".git") return util::errorf("the name %q is git's own folder", name);
  return {};
}

std::string hostName() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

// The index lock, taken with O_EXCL as git takes it; removed on destruction
// unless the new index was renamed into place.
class IndexLock {
 public:
  static util::Result<IndexLock> take(const std::string& gitDir, const std::string& workTree) {
    std::string path = gitDir + "index.lock";
    // O_EXCL makes test and creation one step, so of two runs only one gets the file. It is the
    // file's existence that locks, not the descriptor, which is closed straight away.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) {
        return util::errorf("the git repository %s is in use by another run: %s exists", workTree,
                            path);
      }
      return util::errorf("cannot lock the git repository %s: %s: %s", workTree, path,
                          std::strerror(errno));
    }
    ::close(fd);
    return IndexLock(std::move(path));
  }
  // Emptying the source's path hands over the duty to unlink: otherwise the temporary in take
  // would delete the lock file as it is destroyed.
  IndexLock(IndexLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  IndexLock& operator=(IndexLock&&) = delete;
  ~IndexLock() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  explicit IndexLock(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A file removed on destruction (the new index until it is renamed).
class ScratchFile {
 public:
  explicit ScratchFile(std::string path) : path_(std::move(path)) { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    // An empty path means released. The ".lock" file is the one libgit2 writes beside an index
    // before renaming it, and may remain after a failed write.
    if (!path_.empty()) {
      ::unlink(path_.c_str());
      ::unlink((path_ + ".lock").c_str());
    }
  }
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Writes a file's bytes into the object database as a blob, as they are: no
// filter of the repository's settings applies.
util::Result<git_oid> blobFromFile(git_repository* repo, const std::string& path) {
  auto file = util::openForReading(path);
  if (!file) return std::unexpected(file.error());
  git_writestream* stream = nullptr;
  // The null argument is the path hint that libgit2 would use to look up filters; without it the
  // bytes go in unchanged.
  if (int rc = git_blob_create_from_stream(&stream, repo, nullptr); rc < 0) {
    return std::unexpected(gitFailure("cannot store the configuration", rc));
  }
  std::string block(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(file->get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because freeing the stream may change it. Until the commit call, each
      // way out has to free the stream itself.
      const int cause = errno;
      stream->free(stream);
      return util::errorf("cannot read %s: %s", path, std::strerror(cause));
    }
    if (n == 0) break;
    if (int rc = stream->write(stream, block.data(), static_cast<std::size_t>(n)); rc < 0) {
      stream->free(stream);
      return std::unexpected(gitFailure("cannot store the configuration", rc));
    }
  }
  git_oid id;
  // Commit frees the stream, also when it fails.
  if (int rc = git_blob_create_from_stream_commit(&id, stream); rc < 0) {
    return std::unexpected(gitFailure("cannot store the configuration", rc));
  }
  return id;
}

// The entry at `path` of `tree` (null tree: an unborn branch), or null.
TreeEntry entryAt(git_tree* tree, const std::string& path) {
  git_tree_entry* entry = nullptr;
  if (tree == nullptr || git_tree_entry_bypath(&entry, tree, path.c_str()) < 0) return nullptr;
  return TreeEntry(entry);
}

}  // namespace

struct BackupGit::State {
  // Declared first so that it is destroyed last: the repository has to be freed before libgit2 is
  // shut down.
  Library library;
  std::string workTree;  // absolute, without a trailing '/'
  std::string gitDir;    // with a trailing '/'
  GitPtr<git_repository, git_repository_free> repo;

  // The contents are already in the object database when this is recorded, so later edits to the
  // source files do not change what is committed.
  struct Staged {
    std::string adom;
    std::string device;
    git_oid config;
    git_oid metadata;
  };
  std::vector<Staged> staged;
  std::set<std::pair<std::string, std::string>> names;

  // The branch HEAD names ("refs/heads/main") and, unless it is unborn, its
  // commit and tree.
  struct Head {
    std::string branch;
    Commit commit;
    Tree tree;
  };
  util::Result<Head> readHead() const {
    git_reference* raw = nullptr;
    // Looked up without resolving it, so that HEAD can be read even when its branch has no commit
    // yet.
    if (int rc = git_reference_lookup(&raw, repo.get(), "HEAD"); rc < 0) {
      return std::unexpected(gitFailure("cannot read HEAD", rc));
    }
    Reference head(raw);
    if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) {
      return util::errorf("HEAD of the git repository %s is detached: check out a branch",
                          workTree);
    }
    Head out;
    out.branch = git_reference_symbolic_target(head.get());
    git_oid id;
    int rc = git_reference_name_to_id(&id, repo.get(), out.branch.c_str());
    // commit and tree stay null, which the other methods take as an empty baseline rather than an
    // error.
    if (rc == GIT_ENOTFOUND) return out;  // no commit yet
    if (rc < 0) return std::unexpected(gitFailure("cannot read " + out.branch, rc));
    git_commit* commit = nullptr;
    if (rc = git_commit_lookup(&commit, repo.get(), &id); rc < 0) {
      return std::unexpected(gitFailure("cannot read the commit of " + out.branch, rc));
    }
    out.commit.reset(commit);
    git_tree* tree = nullptr;
    if (rc = git_commit_tree(&tree, commit); rc < 0) {
      return std::unexpected(gitFailure("cannot read the tree of " + out.branch, rc));
    }
    out.tree.reset(tree);
    return out;
  }
};

BackupGit::BackupGit(std::unique_ptr<State> state) : state_(std::move(state)) {}
BackupGit::BackupGit(BackupGit&&) noexcept = default;
BackupGit& BackupGit::operator=(BackupGit&&) noexcept = default;
BackupGit::~BackupGit() = default;

const std::string& BackupGit::directory() const { return state_->workTree; }

util::Result<BackupGit> BackupGit::open(const std::string& dir) {
  auto state = std::make_unique<State>();
  std::error_code ec;
  const fs::path path = fs::absolute(dir, ec).lexically_normal();
  if (ec) return util::errorf("cannot use %s as git repository: %s", dir, ec.message());
  state->workTree = path.string();
  while (state->workTree.size() > 1 && state->workTree.back() == '/') state->workTree.pop_back();
  const std::string& workTree = state->workTree;

  const bool exists = fs::exists(path, ec);
  const bool empty = exists && fs::is_directory(path, ec) && fs::is_empty(path, ec);
  git_repository* repo = nullptr;
  if (!exists || empty) {
    git_repository_init_options options;
    git_repository_init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
    options.flags = GIT_REPOSITORY_INIT_MKPATH;
    options.initial_head = "main";
    if (int rc = git_repository_init_ext(&repo, workTree.c_str(), &options); rc < 0) {
      return util::errorf("cannot create the git repository %s: %s", workTree, gitError(rc));
    }
    state->repo.reset(repo);
    orvlib::log().info("Created git repository %s (branch main)", workTree);
  } else {
    // NO_SEARCH keeps libgit2 from walking up: a plain folder inside another repository would
    // otherwise open the outer one.
    int rc =
        git_repository_open_ext(&repo, workTree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    if (rc == GIT_ENOTFOUND) return util::errorf("%s exists and is not a git repository", workTree);
    if (rc < 0) {
      return util::errorf("cannot open the git repository %s: %s", workTree, gitError(rc));
    }
    state->repo.reset(repo);
    const char* top = git_repository_workdir(repo);
    // A bare repository has no working directory and top is null, so this has to come before top
    // is turned into a string.
    if (git_repository_is_bare(repo) || top == nullptr) {
      return util::errorf("%s is a bare git repository: a working tree is needed", workTree);
    }
    std::string topText = top;
    while (topText.size() > 1 && topText.back() == '/') topText.pop_back();
    // Both sides are resolved first, so a path through a symbolic link compares equal to the real
    // one.
    if (fs::weakly_canonical(topText, ec) != fs::weakly_canonical(workTree, ec)) {
      return util::errorf("%s is not the top folder of its git repository (%s)", workTree, top);
    }
  }
  state->gitDir = git_repository_path(state->repo.get());
  if (state->gitDir.empty() || state->gitDir.back() != '/') state->gitDir += '/';
  // The result is dropped; the point is to find a detached or unreadable HEAD now, before anything
  // is staged.
  if (auto head = state->readHead(); !head) return std::unexpected(head.error());
  const std::string lock = state->gitDir + "index.lock";
  // Only an early look, nothing is locked here. The lock that counts is taken in commit.
  if (::access(lock.c_str(), F_OK) == 0) {
    return util::errorf("the git repository %s is in use by another run: %s exists", workTree,
                        lock);
  }
  return BackupGit(std::move(state));
}

util::Result<void> BackupGit::stage(const std::string& adom, const std::string& device,
                                    const std::string& configPath, const std::string& metadata) {
  // Staging touches neither the index nor the branch nor the working tree. It only adds blobs to
  // the object database, and the name checks all come before the first blob is stored.
  State& s = *state_;
  const std::string stem = adom + "/" + device;
  if (auto valid = checkComponent(adom); !valid) {
    return util::errorf("the ADOM folder %s cannot hold its files: %s", adom, valid.error());
  }
  if (auto valid = checkComponent(device + ".conf"); !valid) {
    return util::errorf("no file %s.conf in the repository: %s", stem, valid.error());
  }
  if (!s.names.emplace(adom, device).second) {
    return util::errorf(
        "its files %s.conf and %s.xml are already those of another device of "
        "this run",
        stem, stem);
  }
  auto head = s.readHead();
  if (!head) return std::unexpected(head.error());
  // Refused here, for this device alone: in commit the same conflict would fail the update of the
  // whole tree.
  if (auto entry = entryAt(head->tree.get(), adom);
      entry && git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE) {
    return util::errorf("the repository holds a file %s where the ADOM folder goes", adom);
  }
  for (const char* ending : {".conf", ".xml"}) {
    if (auto entry = entryAt(head->tree.get(), stem + ending);
        entry && git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) {
      return util::errorf("the repository holds a folder %s%s", stem, ending);
    }
  }
  auto config = blobFromFile(s.repo.get(), configPath);
  if (!config) return std::unexpected(config.error());
  git_oid meta;
  if (int rc = git_blob_create_from_buffer(&meta, s.repo.get(), metadata.data(), metadata.size());
      rc < 0) {
    return std::unexpected(gitFailure("cannot store the metadata", rc));
  }
  s.staged.push_back({adom, device, *config, meta});
  return {};
}

util::Result<BackupGit::CommitResult> BackupGit::commit(std::time_t when, std::size_t failed) {
  State& s = *state_;
  CommitResult result;
  // Held until the function returns, including the working tree writes at the end, so other git
  // commands that honour the lock stay out meanwhile. HEAD is read only once the lock is held.
  auto lock = IndexLock::take(s.gitDir, s.workTree);
  if (!lock) return std::unexpected(lock.error());
  auto head = s.readHead();
  if (!head) return std::unexpected(head.error());

  // What differs from HEAD.
  std::size_t counts[3] = {0, 0, 0};
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, git_oid>> updates;  // path, blob
  for (const auto& staged : s.staged) {
    BackupGitChange device{staged.adom, staged.device, BackupGitChange::Kind::New, {}};
    const std::string stem = staged.adom + "/" + staged.device;
    // Only the .conf decides: a device whose metadata alone differs counts as unchanged, and its
    // .xml in the repository stays as it was.
    if (auto entry = entryAt(head->tree.get(), stem + ".conf")) {
      device.kind = git_oid_equal(git_tree_entry_id(entry.get()), &staged.config)
                        ? BackupGitChange::Kind::Unchanged
                        : BackupGitChange::Kind::Changed;
    }
    ++counts[static_cast<int>(device.kind)];
    if (device.kind != BackupGitChange::Kind::Unchanged) {
      lines.push_back(stem + (device.kind == BackupGitChange::Kind::New ? ": new" : ": changed"));
      updates.emplace_back(stem + ".conf", staged.config);
      updates.emplace_back(stem + ".xml", staged.metadata);
      device.files = {s.workTree + "/" + stem + ".conf", s.workTree + "/" + stem + ".xml"};
    }
    result.devices.push_back(std::move(device));
  }
  result.summary =
      util::goSprintf("%d changed, %d new, %d unchanged; %d failed",
                      counts[static_cast<int>(BackupGitChange::Kind::Changed)],
                      counts[static_cast<int>(BackupGitChange::Kind::New)],
                      counts[static_cast<int>(BackupGitChange::Kind::Unchanged)], failed);
  // With nothing to update no commit is made, yet the summary and the per-device kinds are still
  // returned.
  if (updates.empty()) {
    for (auto& device : result.devices) device.files.clear();
    return result;
  }
  // Gives the tree edits, index entries and file writes path order whatever order the devices were
  // staged in; the lines of the commit message keep the staging order.
  std::sort(updates.begin(), updates.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // The new tree: HEAD's with the changed files replaced.
  Tree baseline = std::move(head->tree);
  // An unborn branch has no tree to start from, so an empty one is written to serve as the
  // baseline of the update.
  if (!baseline) {
    git_treebuilder* rawBuilder = nullptr;
    git_oid emptyId;
    git_tree* empty = nullptr;
    if (int rc = git_treebuilder_new(&rawBuilder, s.repo.get(), nullptr); rc < 0) {
      return std::unexpected(gitFailure("cannot make a tree", rc));
    }
    TreeBuilder builder(rawBuilder);
    if (int rc = git_treebuilder_write(&emptyId, builder.get()); rc < 0) {
      return std::unexpected(gitFailure("cannot make a tree", rc));
    }
    if (int rc = git_tree_lookup(&empty, s.repo.get(), &emptyId); rc < 0) {
      return std::unexpected(gitFailure("cannot make a tree", rc));
    }
    baseline.reset(empty);
  }
  std::vector<git_tree_update> edits;
  for (const auto& [path, id] : updates) {
    // The edit borrows the path's characters, so updates must not change while edits is in use.
    // UPSERT adds or replaces, and creates the ADOM folder when it is new.
    edits.push_back({GIT_TREE_UPDATE_UPSERT, id, GIT_FILEMODE_BLOB, path.c_str()});
  }
  git_oid treeId;
  if (int rc = git_tree_create_updated(&treeId, s.repo.get(), baseline.get(), edits.size(),
                                       edits.data());
      rc < 0) {
    return std::unexpected(gitFailure("cannot make the commit's tree", rc));
  }
  git_tree* rawTree = nullptr;
  if (int rc = git_tree_lookup(&rawTree, s.repo.get(), &treeId); rc < 0) {
    return std::unexpected(gitFailure("cannot make the commit's tree", rc));
  }
  Tree tree(rawTree);

  // The commit object; the branch moves only below.
  std::tm local{};
  localtime_r(&when, &local);
  git_signature* rawSignature = nullptr;
  const std::string email = "zuvedur@" + hostName();
  // libgit2 takes the offset in minutes: two hours east of UTC is 7200 seconds, which gives 120.
  if (int rc = git_signature_new(&rawSignature, "zuvedur", email.c_str(), when,
                                 static_cast<int>(local.tm_gmtoff / 60));
      rc < 0) {
    return std::unexpected(gitFailure("cannot make the commit's author", rc));
  }
  Signature signature(rawSignature);
  // Subject, blank line, then one line per updated device, for example "1 changed, 0 new, 3
  // unchanged; 0 failed" followed by "root/fw1: changed".
  std::string message = result.summary + "\n\n";
  for (const auto& line : lines) message += line + "\n";
  const git_commit* parents[] = {head->commit.get()};
  git_oid commitId;
  // The null after the repository is the reference to update: no branch moves, so the commit stays
  // unreachable until the step below. With no parent the count is 0 and the null in parents is not
  // read.
  if (int rc =
          git_commit_create(&commitId, s.repo.get(), nullptr, signature.get(), signature.get(),
                            nullptr, message.c_str(), tree.get(), head->commit ? 1 : 0, parents);
      rc < 0) {
    return std::unexpected(gitFailure("cannot make the commit", rc));
  }

  // The new index, beside the old one: the old entries with the changed
  // files replaced, so that `git status` shows no change afterwards.
  ScratchFile scratch(s.gitDir + util::goSprintf("zuvedur-index-%d", ::getpid()));
  // The copy lies in the git folder like the index itself, so the later rename stays on one file
  // system and replaces the index in one step.
  const std::string indexPath = s.gitDir + "index";
  if (::access(indexPath.c_str(), F_OK) == 0) {
    auto bytes = util::readFile(indexPath);
    if (!bytes) return util::errorf("cannot read the index %s: %s", indexPath, bytes.error());
    if (auto copied = util::writeFileAtomic(scratch.path(), *bytes, 0644); !copied) {
      return util::errorf("cannot copy the index %s: %s", indexPath, copied.error());
    }
  }
  git_index* rawIndex = nullptr;
  if (int rc = git_index_open(&rawIndex, scratch.path().c_str()); rc < 0) {
    return std::unexpected(gitFailure("cannot read the index", rc));
  }
  Index index(rawIndex);
  for (const auto& [path, id] : updates) {
    git_index_entry entry{};
    // The size and time fields stay zero, since the working files are written only later; git then
    // compares the content instead.
    entry.mode = GIT_FILEMODE_BLOB;
    entry.id = id;
    entry.path = path.c_str();
    if (int rc = git_index_add(index.get(), &entry); rc < 0) {
      return std::unexpected(gitFailure("cannot update the index", rc));
    }
  }
  if (int rc = git_index_write(index.get()); rc < 0) {
    return std::unexpected(gitFailure("cannot write the index", rc));
  }

  // The last point at which a stop leaves nothing to undo: scratch and lock are removed by their
  // destructors, and the new objects are referenced by nothing.
  if (util::interruptRequested()) return util::fail("stopped by a signal: nothing committed");
  git_reference* moved = nullptr;
  const std::string reflog = (head->commit ? "commit: " : "commit (initial): ") + result.summary;
  // The branch moves only if it still points at the parent read above, so a commit made meanwhile
  // by someone else is not lost; for a first commit the 0 refuses to overwrite a branch that has
  // appeared since.
  int rc = head->commit ? git_reference_create_matching(
                              &moved, s.repo.get(), head->branch.c_str(), &commitId, 1,
                              git_commit_id(head->commit.get()), reflog.c_str())
                        : git_reference_create(&moved, s.repo.get(), head->branch.c_str(),
                                               &commitId, 0, reflog.c_str());
  if (rc < 0) return std::unexpected(gitFailure("cannot move " + head->branch, rc));
  git_reference_free(moved);
  if (std::rename(scratch.path().c_str(), indexPath.c_str()) != 0) {
    return util::errorf("committed %s, but the index %s could not be replaced: %s",
                        oidText(commitId), indexPath, std::strerror(errno));
  }
  scratch.release();
  result.committed = true;
  result.commitId = oidText(commitId);

  // The working tree follows the commit.
  for (const auto& [path, id] : updates) {
    const fs::path target = fs::path(s.workTree) / path;
    std::error_code ec;
    // An error here is not reported by itself: the write below then fails and its message names
    // the file.
    fs::create_directories(target.parent_path(), ec);
    git_blob* rawBlob = nullptr;
    util::Result<void> written;
    if (int code = git_blob_lookup(&rawBlob, s.repo.get(), &id); code < 0) {
      written = std::unexpected(gitFailure("cannot read the blob", code));
    } else {
      Blob blob(rawBlob);
      // The view borrows the blob's memory, so blob has to live until the write is done. Writing
      // from the blob gives the bytes that were committed, whatever has become of the source file.
      const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                   static_cast<std::size_t>(git_blob_rawsize(blob.get())));
      written = util::writeFileAtomic(target.string(), bytes, 0644);
    }
    if (!written) {
      return util::errorf("committed %s, but %s could not be written: %s", result.commitId,
                          target.string(), written.error());
    }
  }
  return result;
}

}  // namespace orvcli
