// The git history of the backups: what a commit holds, when none is made,
// which names are refused, and what a failed or refused commit leaves.
#include "orvanelib/archive/backup_git.hpp"

#include <git2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "tests/support/git_inspect.hpp"
#include "util/interrupt.hpp"

namespace orvcli {
namespace {

namespace fs = std::filesystem;
using testgit::GitInspect;

// Runs BackupGit against real repositories in a temporary folder and checks what ends up on disk
// and in the history. A run is open(), then stage() for a device's configuration and metadata,
// then commit() with a time and the number of failed devices. Results are read back through
// GitInspect or straight from the files, so a wrong report from commit() cannot hide a wrong
// repository. The fixture clears the folder and the interrupt state around a test, because both
// outlive a single BackupGit.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Replaces the whole content without any line-end translation. The stream closes on return, so the
// bytes are in the file before the caller's next step looks at it.
void spit(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class BackupGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests in one process share
    // the path, which is why it is removed first.
    root_ = fs::temp_directory_path() / ("backup_git_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the path is set here. The folder does not exist yet, so the first open() has to create
    // the repository.
    repo_ = root_ / "history";
    util::resetInterrupt();
  }
  void TearDown() override {
    // An interrupt left requested would make the commits of a later test in this process fail.
    util::resetInterrupt();
    fs::remove_all(root_);
  }

  // A configuration in a file of its own, as the driver has it.
  std::string config(std::string_view bytes) { return std::string(bytes); }

  BackupGit open() {
    auto git = BackupGit::open(repo_.string());
    EXPECT_TRUE(git.has_value()) << git.error().text;
    return std::move(*git);
  }

  fs::path root_;
  fs::path repo_;
};

// Three runs on one repository, where a run depends on the history the one before it left: two new
// devices, then nothing changed, then one changed, one new and one unchanged.
TEST_F(BackupGitTest, RunsMakeOneCommitEachWhenSomethingChanged) {
  // Mixes CRLF line ends, a tab and a backslash followed by the digit 0 (not a NUL byte), so any
  // rewriting of the text would show in the comparisons below.
  const std::string crlf = "config system\r\n\tset x \"\\0\"\r\nend\r\n";
  {
    BackupGit git = open();
    ASSERT_TRUE(git.stage("root", "FW1", config(crlf), "<meta1/>"));
    ASSERT_TRUE(git.stage("root", "FW2", config("two\n"), "<meta2/>"));
    auto done = git.commit(1700000000, 1);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_TRUE(done->committed);
    // Both devices were staged, so the "1 failed" comes purely from the second argument of
    // commit().
    EXPECT_EQ(done->summary, "0 changed, 2 new, 0 unchanged; 1 failed");
    ASSERT_EQ(done->devices.size(), 2u);
    EXPECT_EQ(done->devices[0].files,
              (std::vector<std::string>{(repo_ / "root/FW1.conf").string(),
                                        (repo_ / "root/FW1.xml").string()}));
  }
  GitInspect first(repo_);
  EXPECT_EQ(first.headBranch(), "refs/heads/main");
  EXPECT_EQ(first.commits(), 1u);
  EXPECT_EQ(first.file("root/FW1.conf"), crlf);  // byte for byte, no line-end filter
  EXPECT_EQ(first.file("root/FW1.xml"), "<meta1/>");
  EXPECT_EQ(slurp(repo_ / "root/FW1.conf"), crlf);
  EXPECT_EQ(first.message(),
            "0 changed, 2 new, 0 unchanged; 1 failed\n\nroot/FW1: new\nroot/FW2: new\n");
  // Zero-filled, and gethostname is given one byte less than the size, so the name stays
  // terminated even if it is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(first.author(), std::string("zuvedur <zuvedur@") + host + ">");
  EXPECT_TRUE(first.dirty().empty());

  // The same configurations again: no commit, the files stay as they were.
  // HEAD's copy is known equal by its blob id alone; a byte more, another
  // device or another ADOM is not.
  const std::string head = first.head();
  {
    BackupGit git = open();
    // Hashes the content without storing it and compares the id with HEAD's. A hash that fails
    // counts as "not the same".
    auto same = [&](const char* adom, const char* device, const std::string& content) {
      auto id = BackupGit::blobIdOf(content);
      return id && git.sameAsHead(adom, device, *id);
    };
    EXPECT_TRUE(same("root", "FW1", crlf));
    EXPECT_FALSE(same("root", "FW1", crlf + "\n"));
    // HEAD holds these very bytes as root/FW2, so a match has to depend on the path and not just
    // on a known blob id.
    EXPECT_FALSE(same("root", "FW3", "two\n"));
    EXPECT_FALSE(same("branch", "FW2", "two\n"));
    // Only the metadata differs from HEAD here. That alone does not count as a change, so the
    // device is reported unchanged and its old .xml stays.
    ASSERT_TRUE(git.stage("root", "FW1", config(crlf), "<meta1 later/>"));
    ASSERT_TRUE(git.stage("root", "FW2", config("two\n"), "<meta2 later/>"));
    auto done = git.commit(1700000100, 0);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->committed);
    EXPECT_EQ(done->summary, "0 changed, 0 new, 2 unchanged; 0 failed");
    // An unchanged device still has its entry in the result, with an empty list of files.
    EXPECT_TRUE(done->devices[0].files.empty());
  }
  EXPECT_EQ(GitInspect(repo_).head(), head);
  EXPECT_EQ(slurp(repo_ / "root/FW1.xml"), "<meta1/>");

  // One changed, one new in another ADOM, one not in this run: it stays.
  {
    BackupGit git = open();
    ASSERT_TRUE(git.stage("root", "FW1", config(crlf), "<meta1 again/>"));
    ASSERT_TRUE(git.stage("root", "FW2", config("two, changed\n"), "<meta2 new/>"));
    ASSERT_TRUE(git.stage("branch", "FW9", config("nine\n"), "<meta9/>"));
    auto done = git.commit(1700000200, 0);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->committed);
    EXPECT_EQ(done->summary, "1 changed, 1 new, 1 unchanged; 0 failed");
  }
  GitInspect third(repo_);
  EXPECT_EQ(third.commits(), 2u);
  // The lines follow the order of staging, not the alphabet: root/FW2 comes before branch/FW9. The
  // unchanged FW1 is counted in the summary but gets no line.
  EXPECT_EQ(third.message(),
            "1 changed, 1 new, 1 unchanged; 0 failed\n\nroot/FW2: changed\nbranch/FW9: new\n");
  EXPECT_EQ(third.file("root/FW2.conf"), "two, changed\n");
  // The metadata staged in this run is dropped with the unchanged configuration, so the .xml still
  // belongs to the commit that brought in the .conf.
  EXPECT_EQ(third.file("root/FW1.xml"), "<meta1/>");
  EXPECT_EQ(third.file("branch/FW9.xml"), "<meta9/>");
  EXPECT_TRUE(third.dirty().empty());
}

TEST_F(BackupGitTest, NamesThatCannotBeFilesFailTheirDeviceOnly) {
  BackupGit git = open();
  struct Case {
    std::string adom;
    std::string device;
    std::string cause;
  };
  // The causes are matched as parts of the error text. ".GIT" in capitals shows that git's folder
  // is recognised whatever the case.
  const Case cases[] = {
      {"root", "a/b", "path separator"},
      {"a/b", "FW", "path separator"},
      {"..", "FW", "names a directory"},
      {".GIT", "config", "git's own folder"},
      {"", "FW", "empty"},
  };
  for (const auto& c : cases) {
    auto staged = git.stage(c.adom, c.device, config("x"), "<m/>");
    ASSERT_FALSE(staged) << c.adom << "/" << c.device;
    EXPECT_NE(staged.error().text.find(c.cause), std::string::npos) << staged.error().text;
  }
  ASSERT_TRUE(git.stage("root", "FW", config("first"), "<m/>"));
  // The second staging of a name is refused and must not overwrite the first: the commit below
  // holds "first".
  auto twice = git.stage("root", "FW", config("second"), "<m/>");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text.find("already those of another device of this run"),
            std::string::npos);
  // Five refused names and one duplicate make 6. The caller counts them; the refusals do not keep
  // the remaining device from being committed.
  auto done = git.commit(1700000000, 6);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->summary, "0 changed, 1 new, 0 unchanged; 6 failed");
  EXPECT_EQ(GitInspect(repo_).file("root/FW.conf"), "first");
  // "../FW" taken literally would land here, one level above the repository.
  EXPECT_FALSE(fs::exists(root_ / "FW.conf"));
  // Where ".GIT/config" would end up on a file system that ignores case.
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "config.conf"));
}

TEST_F(BackupGitTest, RepositoriesItRefuses) {
  // A folder with other things in it.
  fs::create_directories(repo_);
  spit(repo_ / "notes.txt", "mine");
  auto notGit = BackupGit::open(repo_.string());
  ASSERT_FALSE(notGit);
  EXPECT_EQ(notGit.error().text, repo_.string() + " exists and is not a git repository");

  // A bare repository, and the .git folder of a repository.
  git_libgit2_init();
  git_repository* repo = nullptr;
  // The last argument chooses the kind: 1 makes a bare repository, 0 one with a working folder and
  // a .git inside.
  ASSERT_EQ(git_repository_init(&repo, (root_ / "bare").c_str(), 1), 0);
  git_repository_free(repo);
  ASSERT_EQ(git_repository_init(&repo, (root_ / "work").c_str(), 0), 0);
  git_repository_free(repo);
  git_libgit2_shutdown();
  auto bare = BackupGit::open((root_ / "bare").string());
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().text.find("is a bare git repository"), std::string::npos);
  auto inner = BackupGit::open((root_ / "work" / ".git").string());
  ASSERT_FALSE(inner);

  // An empty folder becomes a repository.
  fs::create_directories(root_ / "empty");
  EXPECT_TRUE(BackupGit::open((root_ / "empty").string()));
  EXPECT_TRUE(fs::is_directory(root_ / "empty" / ".git"));
}

TEST_F(BackupGitTest, HeldIndexLockIsReportedNotWaitedOn) {
  {
    BackupGit git = open();
    ASSERT_TRUE(git.stage("root", "FW1", config("one"), "<m/>"));
    ASSERT_TRUE(git.commit(1700000000, 0));
  }
  const std::string head = GitInspect(repo_).head();
  const fs::path lock = repo_ / ".git" / "index.lock";
  // Git creates index.lock before it rewrites the index, so the mere existence of the file means
  // "held"; its content does not matter.
  spit(lock, "");
  auto refused = BackupGit::open(repo_.string());
  ASSERT_FALSE(refused);
  // Made just now: 0 s old, or 1 s when a second began in between.
  const auto refusal = [&](int age) {
    return "the git repository " + repo_.string() +
           " is in use by another process: " + lock.string() + " exists, " + std::to_string(age) +
           " s old (make sure no git process runs there; if one crashed there "
           "earlier, remove the file manually to continue)";
  };
  EXPECT_TRUE(refused.error().text == refusal(0) || refused.error().text == refusal(1))
      << refused.error().text;

  // Taken by someone else between the start of a run and its commit.
  fs::remove(lock);
  // Opened while the lock is gone, so the refusal checked below can only come from commit().
  BackupGit git = open();
  ASSERT_TRUE(git.stage("root", "FW1", config("one, changed"), "<m/>"));
  spit(lock, "");
  const std::string index = slurp(repo_ / ".git" / "index");
  auto done = git.commit(1700000100, 0);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text.find("is in use by another process"), std::string::npos);
  EXPECT_TRUE(fs::exists(lock)) << "another run's lock is not ours to remove";
  EXPECT_EQ(GitInspect(repo_).head(), head);
  // Neither the branch nor the index may move when the commit is refused, so the next run starts
  // from the state of the last good commit.
  EXPECT_EQ(slurp(repo_ / ".git" / "index"), index);
}

TEST_F(BackupGitTest, StopSignalBeforeTheBranchMovesCommitsNothing) {
  {
    BackupGit git = open();
    ASSERT_TRUE(git.stage("root", "FW1", config("one"), "<m/>"));
    ASSERT_TRUE(git.commit(1700000000, 0));
  }
  const std::string head = GitInspect(repo_).head();
  const std::string index = slurp(repo_ / ".git" / "index");
  BackupGit git = open();
  ASSERT_TRUE(git.stage("root", "FW1", config("one, changed"), "<m/>"));
  // Sets the request directly instead of raising a signal, so it is certainly pending when
  // commit() starts.
  util::requestInterrupt(SIGTERM);
  EXPECT_FALSE(git.commit(1700000100, 0));
  EXPECT_EQ(GitInspect(repo_).head(), head);
  EXPECT_EQ(slurp(repo_ / ".git" / "index"), index);
  // The working file must still match HEAD, otherwise the stopped run would leave a change that no
  // commit explains.
  EXPECT_EQ(slurp(repo_ / "root/FW1.conf"), "one");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(repo_ / ".git")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("zuvedur-") || name.ends_with(".lock")) left.push_back(name);
  }
  // front() is evaluated only when the expectation fails, and then the list has at least one name.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(BackupGitTest, DetachedHeadIsRefused) {
  {
    BackupGit git = open();
    ASSERT_TRUE(git.stage("root", "FW1", config("one"), "<m/>"));
    ASSERT_TRUE(git.commit(1700000000, 0));
  }
  const std::string head = GitInspect(repo_).head();
  // HEAD normally names a branch. A bare commit id in its place detaches it, even though the
  // commit itself exists.
  spit(repo_ / ".git" / "HEAD", head + "\n");
  auto refused = BackupGit::open(repo_.string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("is detached"), std::string::npos);
}

}  // namespace
}  // namespace orvcli
