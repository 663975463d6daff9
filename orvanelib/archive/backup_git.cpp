/*
 * Opens or creates the git repository that keeps the configuration history and stages a run's
 * devices against its HEAD, up to the point where commit takes over. open reads HEAD, takes the
 * run's lock and then repairs the work tree; useServer refuses a repository that records another
 * server, and stage sorts a device into new, changed or unchanged. They share one State: HEAD's
 * commit and tree as read at opening, the entries of an ADOM folder read from that tree on first
 * use, and the list of staged devices. Content that differs from HEAD goes two ways, as an object
 * into the run's pack and as a file copy to be renamed into the work tree.
 */
#include "orvanelib/archive/backup_git.hpp"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/repository.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "orvanelib/archive/backup_git_parts.hpp"
#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/file.hpp"
#include "util/gofmt.hpp"
#include "util/interrupt.hpp"
#include "util/sha1.hpp"

namespace orvcli {

namespace fs = std::filesystem;
using namespace gitparts;

namespace {

util::Result<git_oid> gitOid(const BackupGit::BlobId& blob) {
  git_oid id;
  if (git_oid_fromstr(&id, blob.hex.c_str()) != 0) {
    return util::fail("cannot hash the configuration");
  }
  return id;
}

// A name that stays one entry of the folder it is put in, outside git's own
// and the repository's server file, and that the file system can hold.
util::Result<void> checkComponent(std::string_view name) {
  if (auto plain = orvlib::checkPlainFileName(name); !plain) return plain;
  // Compared in lower case, so that ".GIT" is refused too: a file system that ignores case would
  // take it for git's own folder. The cast to unsigned char matters, since tolower is undefined
  // for the negative values a plain char can have.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == ".git") return util::errorf("the name %q is git's own folder", name);
  if (lower == kServerFile) return util::errorf("the name %q is the repository's own file", name);
  // The limit is in bytes, not characters. stage passes the device's name with ".conf", the longer
  // of its two endings, so a name that fits here fits with ".xml" as well.
  if (name.size() > NAME_MAX) {
    return util::errorf("the name %q is too long for a file (%d bytes, at most %d)", name,
                        name.size(), NAME_MAX);
  }
  return {};
}

// Whether the object folder `objects` holds no object at all (a new
// repository): neither a loose object's folder nor a pack.
bool holdsNoObject(const std::string& objects) {
  // True lets store skip its lookups, so doubt must give false: a folder that cannot be listed, or
  // an entry other than "info" and "pack", counts as holding objects. An empty "pack" folder, or
  // one without a .pack file, does not.
  std::error_code ec;
  for (fs::directory_iterator entry(objects, ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    if (name == "info") continue;
    if (name != "pack") return false;
    std::error_code packEc;
    for (fs::directory_iterator file(entry->path(), packEc); !packEc && file != end;
         file.increment(packEc)) {
      if (file->path().extension() == ".pack") return false;
    }
    if (packEc) return false;
  }
  return !ec;
}

// The text of the blob `name` at the top of `tree`, without its line end.
std::string topFileText(git_repository* repo, const git_tree* tree, const char* name) {
  // A missing tree, a missing entry and one that is no readable blob give the same empty text,
  // which useServer takes as "no server recorded". A text without a line end is returned whole, as
  // find then gives npos.
  if (tree == nullptr) return {};
  const git_tree_entry* entry = git_tree_entry_byname(tree, name);
  git_blob* raw = nullptr;
  if (entry == nullptr || git_blob_lookup(&raw, repo, git_tree_entry_id(entry)) != 0) return {};
  Blob blob(raw);
  std::string text(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                   static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  return text.substr(0, text.find('\n'));
}

// "HOST" of the message's last line "Server: HOST (SERIAL)".
std::string serverHostOf(const git_commit* commit) {
  // With the last line "Server: hq (S1)", substr(8) drops "Server: " and leaves "hq (S1)", and the
  // cut at the last " (" leaves "hq". A message that ends otherwise, such as that of a commit made
  // by hand, gives an empty text.
  if (commit == nullptr) return {};
  std::string message = git_commit_message(commit);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  const auto line = message.rfind('\n');
  std::string last = line == std::string::npos ? message : message.substr(line + 1);
  if (!last.starts_with("Server: ")) return {};
  last = last.substr(8);
  return last.substr(0, last.rfind(" ("));
}

}  // namespace

// Fills branch, headCommit and headTree. On a branch without a commit the last two stay null,
// which the other methods read as "HEAD holds nothing".
util::Result<void> BackupGit::State::readHead() {
  git_reference* raw = nullptr;
  if (int rc = git_reference_lookup(&raw, repo.get(), "HEAD"); rc < 0) {
    return std::unexpected(gitFailure("cannot read HEAD", rc));
  }
  Reference head(raw);
  // The lookup does not follow HEAD, so its own type shows here: symbolic when it names a branch,
  // direct when it is detached. The run's commit needs a branch to move.
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) {
    return util::errorf("HEAD of the git repository %s is detached: check out a branch", workTree);
  }
  branch = git_reference_symbolic_target(head.get());
  git_oid id;
  int rc = git_reference_name_to_id(&id, repo.get(), branch.c_str());
  if (rc == GIT_ENOTFOUND) return {};  // no commit yet
  if (rc < 0) return std::unexpected(gitFailure("cannot read " + branch, rc));
  git_commit* commit = nullptr;
  if (rc = git_commit_lookup(&commit, repo.get(), &id); rc < 0) {
    return std::unexpected(gitFailure("cannot read the commit of " + branch, rc));
  }
  headCommit.reset(commit);
  git_tree* tree = nullptr;
  if (rc = git_commit_tree(&tree, commit); rc < 0) {
    return std::unexpected(gitFailure("cannot read the tree of " + branch, rc));
  }
  headTree.reset(tree);
  return {};
}

// Opens the object database on first use and keeps it. noObjects is settled at that moment and not
// looked at again; a repository with a commit is never searched for it.
util::Result<git_odb*> BackupGit::State::objects() {
  if (!odb) {
    git_odb* raw = nullptr;
    if (int rc = git_repository_odb(&raw, repo.get()); rc < 0) {
      return std::unexpected(gitFailure("cannot open the objects", rc));
    }
    odb.reset(raw);
    noObjects = !headCommit && holdsNoObject(gitDir + "objects/");
  }
  return odb.get();
}

// The lookup does not rescan the pack folder on a miss. That keeps the common case, a new blob,
// cheap, and an object missed this way is merely stored once more.
util::Result<void> BackupGit::State::store(const git_oid& id, std::string_view bytes,
                                           NightPack::Kind kind) {
  if (auto opened = objects(); !opened) return std::unexpected(opened.error());
  // A blob the history already holds (a configuration that came back) is
  // not stored again.
  if (!noObjects && git_odb_exists_ext(odb.get(), &id, GIT_ODB_LOOKUP_NO_REFRESH) == 1) return {};
  return pack.add(gitDir, id, bytes, kind);
}

// Looks an ADOM up once per run, in HEAD and in the work tree, and keeps the answer, a problem
// included, so that each device of that ADOM meets the same one. The reference stays valid while
// other ADOMs are added, as a map does not move its elements; commit empties the map.
const BackupGit::State::Adom& BackupGit::State::adom(const std::string& name) {
  if (auto found = adoms.find(name); found != adoms.end()) return found->second;
  Adom& adom = adoms[name];
  // An ADOM that HEAD does not hold leaves both entries and problem empty. That is a normal state,
  // not a failure.
  if (headTree) {
    if (const git_tree_entry* entry = git_tree_entry_byname(headTree.get(), name.c_str())) {
      if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) {
        adom.problem =
            util::goSprintf("the repository holds a file %s where the ADOM folder goes", name);
      } else {
        auto odb = objects();
        auto entries = odb ? TreeEntries::read(*odb, *git_tree_entry_id(entry))
                           : util::Result<TreeEntries>(std::unexpected(odb.error()));
        if (entries) {
          adom.entries = std::move(*entries);
        } else {
          adom.problem = util::goSprintf("cannot read the folder %s: %s", name, entries.error());
        }
      }
    }
  }
  // Looked up from the open top folder and without following a link, so that a symbolic link is
  // seen as such and not as the folder it leads to.
  struct stat info {};
  const int found = ::fstatat(top.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
  // Fresh means that neither HEAD nor the disk has the folder, so its files can be staged in a
  // folder of their own and moved in as one. Only ENOENT proves the absence: after another error,
  // such as a denied access, the folder may well be there.
  adom.fresh = adom.problem.empty() && !adom.entries && found != 0 && errno == ENOENT;
  // A problem found in HEAD is kept and not replaced by one of the work tree.
  if (adom.problem.empty() && found == 0) {
    if (S_ISLNK(info.st_mode)) {
      adom.problem = util::goSprintf(
          "the ADOM folder %s/%s of the repository is a symbolic link, not followed", workTree,
          name);
    } else if (!S_ISDIR(info.st_mode)) {
      adom.problem = util::goSprintf("a file %s/%s is where the ADOM folder goes", workTree, name);
    }
  }
  return adom;
}

// Refuses a folder at the path, because a file cannot be renamed over one. A missing path or a
// plain file passes, and a symbolic link is judged as the link itself, which a rename replaces
// without touching its target.
util::Result<void> BackupGit::State::checkWorkTree(const std::string& stem,
                                                   const char* ending) const {
  struct stat info {};
  const std::string path = stem + ending;
  if (::fstatat(top.get(), path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(info.st_mode)) {
    return util::errorf("a folder %s/%s is where the file goes", workTree, path);
  }
  return {};
}

BackupGit::BackupGit(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header, where State is an incomplete type that unique_ptr could
// not destroy. A moved-from object has no state, so it can only be assigned to or destroyed.
BackupGit::BackupGit(BackupGit&&) noexcept = default;
BackupGit& BackupGit::operator=(BackupGit&&) noexcept = default;
BackupGit::~BackupGit() = default;

const std::string& BackupGit::directory() const { return state_->workTree; }

namespace {

// The caller owns the repository returned. The parent folder must exist: the flag below makes the
// last folder of the path and none above it, so a mistyped path does not grow a tree of folders.
util::Result<git_repository*> createRepository(const std::string& workTree) {
  const std::string parent = fs::path(workTree).parent_path().string();
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) {
    return util::errorf("cannot create the git repository %s: the folder %s does not exist",
                        workTree, parent);
  }
  git_repository_init_options options;
  git_repository_init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
  options.flags = GIT_REPOSITORY_INIT_MKDIR;
  // Set explicitly, so that the user's init.defaultBranch setting does not decide the branch.
  options.initial_head = "main";
  git_repository* repo = nullptr;
  if (int rc = git_repository_init_ext(&repo, workTree.c_str(), &options); rc < 0) {
    return util::errorf("cannot create the git repository %s: %s", workTree, gitError(rc));
  }
  orvlib::log().info("Created git repository %s (branch main)", workTree);
  return repo;
}

// Without the upward search, a plain folder somewhere inside another repository is not taken for
// that repository. The caller owns the repository returned.
util::Result<git_repository*> openRepository(const std::string& workTree) {
  git_repository* repo = nullptr;
  int rc = git_repository_open_ext(&repo, workTree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  // libgit2 refuses a repository of another user's, with that code or (in
  // some versions) as not found.
  struct stat topInfo {
  }, gitInfo{};
  // Worked out in any case but used only after a failed open: a repository of another user that
  // libgit2 does open is accepted.
  const bool foreign = ::stat(workTree.c_str(), &topInfo) == 0 &&
                       ::stat((workTree + "/.git").c_str(), &gitInfo) == 0 &&
                       (topInfo.st_uid != ::geteuid() || gitInfo.st_uid != ::geteuid());
  // Tested before GIT_ENOTFOUND, since a foreign repository may come back with that code and would
  // then be reported as no repository at all.
  if (rc == GIT_EOWNER || (rc < 0 && foreign)) {
    return util::errorf(
        "the git repository %s is owned by another user: if you trust it, mark it safe with "
        "\"git config --global --add safe.directory %s\"",
        workTree, workTree);
  }
  if (rc == GIT_ENOTFOUND) return util::errorf("%s exists and is not a git repository", workTree);
  if (rc < 0) return util::errorf("cannot open the git repository %s: %s", workTree, gitError(rc));
  // Owned from here on, so that the refusals below free it; release hands it to the caller at the
  // end.
  Repository owned(repo);
  const char* top = git_repository_workdir(repo);
  if (git_repository_is_bare(repo) || top == nullptr) {
    return util::errorf("%s is a bare git repository: a working tree is needed", workTree);
  }
  std::string topText = top;
  while (topText.size() > 1 && topText.back() == '/') topText.pop_back();
  std::error_code ec;
  // The two paths can differ in spelling where a symbolic link is on the way, so their resolved
  // forms are compared. They differ in earnest when the repository's configuration puts its
  // working tree elsewhere.
  if (fs::weakly_canonical(topText, ec) != fs::weakly_canonical(workTree, ec)) {
    return util::errorf("%s is not the top folder of its git repository (%s)", workTree, top);
  }
  return owned.release();
}

}  // namespace

util::Result<BackupGit> BackupGit::open(const std::string& dir) {
  auto state = std::make_unique<State>();
  // A run reads every device's earlier files from the packs: through small
  // mapped windows of bounded total, not whole packs kept resident.
  (void)git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, std::size_t{1} << 20);
  (void)git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, std::size_t{8} << 20);
  std::error_code ec;
  // Made absolute and plain for the messages and the later joins: "/srv/a/../cfg/" becomes
  // "/srv/cfg/", and the loop below takes off the last slash. The size check there keeps "/"
  // itself.
  const fs::path path = fs::absolute(dir, ec).lexically_normal();
  if (ec) return util::errorf("cannot use %s as git repository: %s", dir, ec.message());
  state->workTree = path.string();
  while (state->workTree.size() > 1 && state->workTree.back() == '/') state->workTree.pop_back();
  const std::string& workTree = state->workTree;

  const bool exists = fs::exists(path, ec);
  // A missing path or an empty folder gets a new repository. Anything else, a plain file included,
  // goes to openRepository, which names the reason when it cannot be used.
  const bool empty = exists && fs::is_directory(path, ec) && fs::is_empty(path, ec);
  auto repo = !exists || empty ? createRepository(workTree) : openRepository(workTree);
  if (!repo) return std::unexpected(repo.error());
  state->repo.reset(*repo);
  state->gitDir = git_repository_path(state->repo.get());
  // Other code appends names such as "objects/" directly, so the path must end in a slash.
  if (state->gitDir.empty() || state->gitDir.back() != '/') state->gitDir += '/';
  // Read before the lock, which is given the branch's name. Should the branch move afterwards,
  // commit notices, as it moves the branch only from the commit read here.
  if (auto head = state->readHead(); !head) return std::unexpected(head.error());
  state->top = util::FileDescriptor(::open(workTree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (state->top.get() < 0) {
    return util::errorf("cannot open the git repository %s: %s", workTree, std::strerror(errno));
  }
  auto lock = RepositoryLock::take(state->gitDir, workTree, state->branch);
  if (!lock) return std::unexpected(lock.error());
  state->lock.emplace(std::move(*lock));
  // Runs under the lock, as it may write to the work tree. What it returns are the paths changed
  // by hand, which commit reports and does not overwrite.
  auto byHand = repairFromHead(state->repo.get(), state->top.get(), state->gitDir, workTree,
                               state->headCommit.get());
  if (!byHand) return util::errorf("the git repository %s: %s", workTree, byHand.error());
  state->byHand = std::move(*byHand);
  // The index that status read stays cached in the repository otherwise:
  // the commit writes a new one of its own.
  (void)git_repository_set_index(state->repo.get(), nullptr);
  return BackupGit(std::move(state));
}

void BackupGit::expect(std::size_t devices) { state_->staged.reserve(devices); }

// Writes nothing: commit uses the two names for the server file and the message's last line. A
// repository that records no serial accepts any server, while one that does refuses a run without
// a serial number too.
util::Result<void> BackupGit::useServer(const std::string& host, const std::string& serial) {
  State& s = *state_;
  const std::string recorded = topFileText(s.repo.get(), s.headTree.get(), kServerFile);
  if (!recorded.empty() && recorded != serial) {
    // Wanted for the message alone, so a host that HEAD's commit does not name becomes "?" there.
    std::string holder = serverHostOf(s.headCommit.get());
    return util::errorf(
        "the git repository %s holds the configurations of the server %s (%s), not of %s (%s), "
        "the server of this run: use one repository per server",
        s.workTree, holder.empty() ? "?" : holder, recorded, host,
        serial.empty() ? "no serial number" : serial);
  }
  s.serverHost = host;
  s.serverSerial = serial;
  return {};
}

// The pointer leads into the ADOM's kept entries, so it must not be used after commit, which drops
// them. An ADOM with a problem is not reported here but by stage.
const unsigned char* BackupGit::headEntry(const std::string& adom, const std::string& device) {
  const State::Adom& folder = state_->adom(adom);
  if (!folder.entries) return nullptr;
  const auto entry = folder.entries->find(device + ".conf");
  if (!entry || !entry->blob()) return nullptr;
  return entry->id;
}

// A blob that cannot be read gives nullopt as well, so the caller cannot tell it from a device
// HEAD does not hold. The text is copied by its size, since the blob is freed on return and may
// contain zero bytes.
std::optional<std::string> BackupGit::headConfig(const std::string& adom,
                                                 const std::string& device) {
  State& s = *state_;
  const unsigned char* entry = headEntry(adom, device);
  if (entry == nullptr) return std::nullopt;
  git_oid id;
  git_oid_fromraw(&id, entry);
  git_blob* raw = nullptr;
  if (git_blob_lookup(&raw, s.repo.get(), &id) != 0) return std::nullopt;
  Blob blob(raw);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// A blob's id as git computes it, with the faster digest of the rest of the
// run (libgit2's collision-detecting SHA-1 is several times slower).
util::Result<BackupGit::BlobId> BackupGit::blobIdOf(std::string_view content) {
  // Git hashes a header before the content: for the three bytes "hi\n" the digest covers "blob 3",
  // a zero byte and then "hi\n".
  util::Sha1Stream digest;
  digest.update(util::goSprintf("blob %d", content.size()));
  // The length is given because the literal alone would be read as an empty string and the zero
  // byte would be lost.
  digest.update(std::string_view("\0", 1));
  digest.update(content);
  auto hex = digest.hexDigest();
  if (!hex) return util::fail("cannot hash the configuration");
  return BlobId{std::move(*hex)};
}

// Compares the 20 raw bytes of the two ids. False also covers a device HEAD does not hold and an
// id that is not valid hexadecimal.
bool BackupGit::sameAsHead(const std::string& adom, const std::string& device, const BlobId& id) {
  const unsigned char* entry = headEntry(adom, device);
  if (entry == nullptr) return false;
  auto oid = gitOid(id);
  return oid && std::memcmp(entry, oid->id, GIT_OID_RAWSZ) == 0;
}

util::Result<void> BackupGit::stage(const std::string& adom, const std::string& device,
                                    std::string_view content, const std::string& metadata) {
  auto id = blobIdOf(content);
  if (!id) return std::unexpected(id.error());
  return stage(adom, device, content, metadata, *id);
}

// Runs its checks from the cheapest to the dearest, and adds the device to the staged list as its
// last step, so a refused device is not part of the commit.
util::Result<void> BackupGit::stage(const std::string& adom, const std::string& device,
                                    std::string_view content, const std::string& metadata,
                                    const BlobId& blob) {
  State& s = *state_;
  const std::string stem = adom + "/" + device;
  // Both names are checked before a path is made of them, as a name with a slash or ".." would
  // lead out of its folder.
  if (auto valid = checkComponent(adom); !valid) {
    return util::errorf("the ADOM folder %s cannot hold its files: %s", adom, valid.error());
  }
  if (auto valid = checkComponent(device + ".conf"); !valid) {
    return util::errorf("no file %s.conf in the repository: %s", stem, valid.error());
  }
  // The stem counts as taken from here on, even when a later step refuses the device.
  if (!s.names.insert(stem).second) {
    return util::errorf(
        "its files %s.conf and %s.xml are already those of another device of "
        "this run",
        stem, stem);
  }
  const State::Adom& folder = s.adom(adom);
  if (!folder.problem.empty()) return util::fail(folder.problem);
  // Becomes the id of HEAD's .conf, or of its .xml when the .conf is missing. A device with only
  // the .xml in HEAD is thus compared with the wrong kind of content on purpose of the result: the
  // ids differ, and it counts as changed, not new.
  const unsigned char* held = nullptr;
  for (const char* ending : {".conf", ".xml"}) {
    const auto entry = folder.entries ? folder.entries->find(device + ending) : std::nullopt;
    if (entry && !entry->blob()) {
      return util::errorf("the repository holds a folder %s%s", stem, ending);
    }
    if (held == nullptr && entry) held = entry->id;
  }
  State::Staged staged{adom, device, BackupGitChange::Kind::New, {}, {}, 0, 0};
  auto id = gitOid(blob);
  if (!id) return std::unexpected(id.error());
  staged.config = *id;
  if (held != nullptr) {
    // The configuration alone decides. Metadata that differs beside an equal configuration leaves
    // the device unchanged, and HEAD's .xml stays as it is.
    staged.kind = std::memcmp(held, staged.config.id, GIT_OID_RAWSZ) == 0
                      ? BackupGitChange::Kind::Unchanged
                      : BackupGitChange::Kind::Changed;
  }
  // Objects and files only for what the commit will hold.
  if (staged.kind != BackupGitChange::Kind::Unchanged) {
    for (const char* ending : {".conf", ".xml"}) {
      if (auto free = s.checkWorkTree(stem, ending); !free) return free;
    }
    auto metadataId = blobIdOf(metadata);
    if (!metadataId) return std::unexpected(metadataId.error());
    auto metadataOid = gitOid(*metadataId);
    if (!metadataOid) return std::unexpected(metadataOid.error());
    staged.metadata = *metadataOid;
    // The work tree's files, ready for the commit to rename into place.
    const std::string in = folder.fresh ? adom : std::string();
    // The copy goes into a folder named for the ADOM when that is fresh, and otherwise among the
    // loose copies, for which `in` is empty.
    auto configCopy = s.copies.add(s.gitDir, content, in, device + ".conf");
    // When the first copy failed, its error is passed on as the second's, so the one test below
    // covers both. The first copy is then removed only if it was made.
    auto metadataCopy =
        configCopy ? s.copies.add(s.gitDir, metadata, in, device + ".xml") : configCopy;
    const auto nameOf = [&](std::uint32_t number, const char* ending) {
      return gitparts::StagingFolder::nameOf(number, in, device + ending);
    };
    if (!metadataCopy) {
      if (configCopy) s.copies.remove(nameOf(*configCopy, ".conf"));
      return util::errorf("cannot stage its files: %s", metadataCopy.error());
    }
    // A folder moved whole holds only the files of the commit.
    auto unstage = [&](std::string_view what, const util::Error& error) {
      s.copies.remove(nameOf(*configCopy, ".conf"));
      s.copies.remove(nameOf(*metadataCopy, ".xml"));
      return util::errorf("cannot store the %s: %s", what, error);
    };
    if (auto stored = s.store(staged.config, content, NightPack::Configuration); !stored) {
      return unstage("configuration", stored.error());
    }
    if (auto stored = s.store(staged.metadata, metadata, NightPack::Metadata); !stored) {
      return unstage("metadata", stored.error());
    }
    // The numbers by which commit finds the copies again. Zero, as an unchanged device keeps it,
    // stands for no copy.
    staged.configCopy = *configCopy;
    staged.metadataCopy = *metadataCopy;
    staged.inAdomFolder = folder.fresh;
  }
  // Unchanged devices join the list too: commit counts them in its summary and returns them in
  // staging order, without files.
  s.staged.push_back(std::move(staged));
  return {};
}

}  // namespace orvcli
