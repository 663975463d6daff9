// The run's one commit of the git history: the tree of what changed, the
// commit object, the index, the branch, then the work tree.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvanelib/archive/backup_git.hpp"
#include "orvanelib/archive/backup_git_parts.hpp"
#include "util/gofmt.hpp"
#include "util/interrupt.hpp"

namespace orvcli {

using namespace gitparts;

namespace {

// Loose objects beyond which a commit packs them (git's own gc.auto).
constexpr std::size_t kLooseObjectLimit = 6700;
// Packs beyond which a commit merges them into one (git's own gc.autoPackLimit).
constexpr std::size_t kPackLimit = 50;

std::string hostName() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

// Each ADOM's tree with its updated files (read from HEAD's one ADOM at a
// time), then the top tree. `updates` are sorted by path.
util::Result<Tree> commitTree(git_repository* repo, git_odb* odb, const git_tree* headTree,
                              const std::vector<TreeFile>& updates) {
  std::optional<TreeEntries> head;
  if (headTree != nullptr) {
    auto read = TreeEntries::read(odb, *git_tree_id(headTree));
    if (!read) return util::errorf("cannot make the commit's tree: %s", read.error());
    head = std::move(*read);
  }
  std::vector<TreeUpdate> top;
  std::vector<TreeUpdate> files;
  for (std::size_t i = 0; i < updates.size();) {
    const std::string& path = updates[i].path;
    const auto slash = path.find('/');
    if (slash == std::string::npos) {
      top.push_back({path, updates[i].id, false});
      ++i;
      continue;
    }
    const std::string_view adom(path.data(), slash);
    files.clear();
    for (; i < updates.size() && updates[i].path.size() > slash &&
           updates[i].path.compare(0, slash + 1, path, 0, slash + 1) == 0;
         ++i) {
      files.push_back({std::string_view(updates[i].path).substr(slash + 1), updates[i].id, false});
    }
    std::optional<TreeEntries> held;
    if (auto entry = head ? head->find(adom) : std::nullopt; entry && entry->tree()) {
      git_oid id;
      git_oid_fromraw(&id, entry->id);
      auto read = TreeEntries::read(odb, id);
      if (!read) return util::errorf("cannot make the commit's tree: %s", read.error());
      held = std::move(*read);
    }
    auto id = writeTree(odb, held ? &*held : nullptr, files);
    if (!id) return util::errorf("cannot make the commit's tree: %s", id.error());
    top.push_back({adom, *id, true});
  }
  std::vector<TreeUpdate>().swap(files);
  std::sort(top.begin(), top.end(), [](const TreeUpdate& a, const TreeUpdate& b) {
    return compareEntries(a.name, a.tree, b.name, b.tree) < 0;
  });
  auto id = writeTree(odb, head ? &*head : nullptr, top);
  if (!id) return util::errorf("cannot make the commit's tree: %s", id.error());
  git_tree* tree = nullptr;
  if (int rc = git_tree_lookup(&tree, repo, &*id); rc < 0) {
    return std::unexpected(gitFailure("cannot make the commit's tree", rc));
  }
  return Tree(tree);
}

util::Result<git_oid> commitObject(git_repository* repo, std::time_t when,
                                   const std::string& message, const git_tree* tree,
                                   const git_commit* parent) {
  std::tm local{};
  localtime_r(&when, &local);
  git_signature* rawSignature = nullptr;
  const std::string email = "zuvedur@" + hostName();
  if (int rc = git_signature_new(&rawSignature, "zuvedur", email.c_str(), when,
                                 static_cast<int>(local.tm_gmtoff / 60));
      rc < 0) {
    return std::unexpected(gitFailure("cannot make the commit's author", rc));
  }
  Signature signature(rawSignature);
  const git_commit* parents[] = {parent};
  git_oid id;
  if (int rc = git_commit_create(&id, repo, nullptr, signature.get(), signature.get(), nullptr,
                                 message.c_str(), tree, parent != nullptr ? 1 : 0, parents);
      rc < 0) {
    return std::unexpected(gitFailure("cannot make the commit", rc));
  }
  return id;
}

// libgit2 flushes each object it writes (the file and its folder) while
// this is in force.
class FlushedObjects {
 public:
  FlushedObjects() { (void)git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1); }
  FlushedObjects(const FlushedObjects&) = delete;
  FlushedObjects& operator=(const FlushedObjects&) = delete;
  ~FlushedObjects() { end(); }
  void end() {
    if (on_) (void)git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 0);
    on_ = false;
  }

 private:
  bool on_ = true;
};

// The staged copies and the run's pack serve one commit only, whatever
// becomes of it.
struct ClearCopies {
  StagingFolder& copies;
  NightPack& pack;
  ~ClearCopies() {
    copies.clear();
    pack.clear();
  }
};

// The server the repository holds, written with its first commit (or the
// first commit of a repository made before it was recorded).
util::Result<void> addServerFile(git_repository* repo, const git_tree* head,
                                 const std::string& serial, std::vector<TreeFile>& updates) {
  if (serial.empty() || (head != nullptr && git_tree_entry_byname(head, kServerFile) != nullptr)) {
    return {};
  }
  const std::string text = serial + "\n";
  git_oid id;
  if (int rc = git_blob_create_from_buffer(&id, repo, text.data(), text.size()); rc < 0) {
    return std::unexpected(gitFailure("cannot store the server's serial number", rc));
  }
  updates.push_back({kServerFile, id, {}, {}});
  return {};
}

// Moves `branch` to `id`, from `head` (null: an unborn branch) only if it
// still points there.
util::Result<void> moveBranch(git_repository* repo, const std::string& branch,
                              const git_commit* head, const git_oid& id,
                              const std::string& summary) {
  git_reference* moved = nullptr;
  const std::string reflog = (head != nullptr ? "commit: " : "commit (initial): ") + summary;
  int rc = head != nullptr
               ? git_reference_create_matching(&moved, repo, branch.c_str(), &id, 1,
                                               git_commit_id(head), reflog.c_str())
               : git_reference_create(&moved, repo, branch.c_str(), &id, 0, reflog.c_str());
  if (rc < 0) return std::unexpected(gitFailure("cannot move " + branch, rc));
  git_reference_free(moved);
  return {};
}

// The working tree follows the commit (files changed by hand stay), then
// the index learns the written files' status. Returns the failures.
std::vector<std::string> followInWorkTree(git_repository* repo, int top, NewIndex& index,
                                          std::vector<TreeFile> writes,
                                          const std::set<std::string>& byHand,
                                          const StagingFolder& copies) {
  std::vector<std::string> failures;
  // The updates themselves, less the files changed by hand: a fleet's list
  // is not copied.
  std::erase_if(writes, [&](const TreeFile& file) {
    if (!byHand.contains(file.path)) return false;
    failures.push_back(file.path + ": changed by hand, not overwritten");
    return true;
  });
  auto writeFailures = writeTreeFiles(repo, top, writes, &copies);
  failures.insert(failures.end(), writeFailures.begin(), writeFailures.end());
  std::erase_if(writes, [](const TreeFile& file) { return !file.written.written; });
  // The index installed before the work tree was written, its new entries'
  // status added.
  auto installed = index.update(writes);
  if (installed) installed = index.install();
  if (!installed) failures.push_back(installed.error().text);
  return failures;
}

// How the commit's message names a device's change, after its stem.
std::string_view changeText(BackupGitChange::Kind kind) {
  return kind == BackupGitChange::Kind::New ? ": new\n" : ": changed\n";
}

}  // namespace

util::Result<BackupGit::CommitResult> BackupGit::commit(std::time_t when, std::size_t failed) {
  State& s = *state_;
  ClearCopies clearCopies{s.copies, s.pack};
  CommitResult result;
  // The commit takes the staged devices: their names are not needed to
  // tell one device's files from another's any more.
  std::vector<State::Staged> taken = std::move(s.staged);
  s.staged.clear();
  std::set<std::string>().swap(s.names);
  // Nor HEAD's ADOM entries, read to compare: the new trees are made from
  // HEAD's own, one ADOM at a time.
  std::map<std::string, State::Adom>().swap(s.adoms);
  std::size_t counts[3] = {0, 0, 0};
  for (const auto& staged : taken) ++counts[static_cast<int>(staged.kind)];
  const std::size_t changing =
      taken.size() - counts[static_cast<int>(BackupGitChange::Kind::Unchanged)];
  result.summary =
      util::goSprintf("%d changed, %d new, %d unchanged; %d failed",
                      counts[static_cast<int>(BackupGitChange::Kind::Changed)],
                      counts[static_cast<int>(BackupGitChange::Kind::New)],
                      counts[static_cast<int>(BackupGitChange::Kind::Unchanged)], failed);
  // Sized once: a fleet's lists are not grown by doubling.
  std::vector<TreeFile> updates;
  updates.reserve(2 * changing + (changing > 0 ? 1 : 0));  // and the server's file
  std::string message = result.summary + "\n\n";
  // Sized once too: a fleet's message is a megabyte, and doubling would
  // leave up to as much again unused through the commit.
  std::size_t messageSize = message.size();
  for (const auto& staged : taken) {
    if (staged.kind == BackupGitChange::Kind::Unchanged) continue;
    messageSize += staged.adom.size() + 1 + staged.device.size() + changeText(staged.kind).size();
  }
  message.reserve(messageSize + s.serverHost.size() + s.serverSerial.size() +
                  std::string_view("\nServer:  ()\n").size());
  result.devices.reserve(taken.size());
  for (auto& staged : taken) {
    if (staged.kind != BackupGitChange::Kind::Unchanged) {
      const std::string stem = staged.adom + "/" + staged.device;
      message += stem;
      message += changeText(staged.kind);
      updates.push_back({stem + ".conf",
                         staged.config,
                         {},
                         staged.configCopy,
                         staged.inAdomFolder && staged.configCopy != 0});
      updates.push_back({stem + ".xml",
                         staged.metadata,
                         {},
                         staged.metadataCopy,
                         staged.inAdomFolder && staged.metadataCopy != 0});
    }
    result.devices.push_back({std::move(staged.adom), std::move(staged.device), staged.kind, {}});
  }
  std::vector<State::Staged>().swap(taken);
  // The files each device got, named last: a fleet's absolute paths are
  // not held through the tree, the index and the work tree.
  auto nameFiles = [&] {
    for (auto& device : result.devices) {
      if (device.kind == BackupGitChange::Kind::Unchanged) continue;
      const std::string stem = s.workTree + "/" + device.adom + "/" + device.device;
      device.files = {stem + ".conf", stem + ".xml"};
    }
  };
  if (updates.empty()) return result;

  auto lock = IndexLock::take(s.gitDir, s.workTree);
  if (!lock) return std::unexpected(lock.error());
  // The commit's own objects (its trees, the commit, the server's file) are
  // on disk before the branch names them; the blobs' pack is flushed whole.
  // The work tree's files are not (the next run repairs them from HEAD), so
  // no flush of the whole file system waits for them.
  FlushedObjects flushed;
  if (auto added = addServerFile(s.repo.get(), s.headTree.get(), s.serverSerial, updates); !added) {
    return std::unexpected(added.error());
  }
  // The blobs are among the repository's objects before a tree names them.
  if (auto packed = s.pack.finish(s.repo.get()); !packed) {
    return util::errorf("cannot store the objects: %s", packed.error());
  }
  std::sort(updates.begin(), updates.end(),
            [](const TreeFile& a, const TreeFile& b) { return a.path < b.path; });
  auto odb = s.objects();
  if (!odb) return std::unexpected(odb.error());
  auto tree = commitTree(s.repo.get(), *odb, s.headTree.get(), updates);
  if (!tree) return std::unexpected(tree.error());
  if (!s.serverSerial.empty() || !s.serverHost.empty()) {
    message += util::goSprintf("\nServer: %s (%s)\n", s.serverHost, s.serverSerial);
  }
  auto commitId = commitObject(s.repo.get(), when, message, tree->get(), s.headCommit.get());
  if (!commitId) return std::unexpected(commitId.error());
  std::string().swap(message);  // its line per device is not held through the index
  flushed.end();

  // The new index first (its new entries without a cached status), so that
  // `git status` shows no change once the branch moved. A first commit's
  // tree holds the updates and nothing else: the index is made of them
  // alone, without reading the tree back.
  auto index = NewIndex::make(s.gitDir, s.headTree ? tree->get() : nullptr, updates);
  if (!index) return std::unexpected(index.error());
  if (util::interruptRequested()) return util::fail("stopped by a signal: nothing committed");
  if (auto moved =
          moveBranch(s.repo.get(), s.branch, s.headCommit.get(), *commitId, result.summary);
      !moved) {
    return std::unexpected(moved.error());
  }
  result.committed = true;
  result.commitId = oidText(*commitId);
  if (auto installed = index->install(); !installed) {
    return util::errorf("committed %s, but %s", result.commitId, installed.error());
  }

  std::vector<std::string> failures =
      followInWorkTree(s.repo.get(), s.top.get(), *index, std::move(updates), s.byHand, s.copies);
  packLooseObjects(s.repo.get(), s.gitDir, kLooseObjectLimit);
  mergePacks(s.repo.get(), s.gitDir, kPackLimit);
  nameFiles();
  if (!failures.empty()) {
    const std::size_t count = failures.size();
    if (count > 3) failures.resize(3);  // the first ones say why
    return util::errorf("committed %s, but %d files of the work tree %s could not be written: %s",
                        result.commitId, count, s.workTree, util::goSprintf("%v", failures));
  }
  return result;
}

}  // namespace orvcli
