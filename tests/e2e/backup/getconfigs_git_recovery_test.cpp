// The git history after what a hostile night leaves: a run that died with
// its locks held, a work tree and an index left behind HEAD, a full disk,
// a symbolic link planted in the repository, another server, strays. The
// git CLI is the judge: `git fsck --full`, `git status --porcelain` and
// `git diff HEAD`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>

#include "harness.hpp"
#include "tests/support/git_inspect.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testgit::GitInspect;

bool has(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

json::object withText(std::string_view name, std::string text) {
  json::object record = deviceRecord(name);
  record["_sim"] = json::object{{"config_text", std::move(text)}};
  return record;
}

class GetConfigsGitRecoveryTest : public ::testing::Test {
 protected:
  RunResult run(const SimServer& sim, Strings commandArgs, RunOptions options = {}) {
    Strings args{"getConfigs", "-git", "repo", "-no-files"};
    args.insert(args.end(), commandArgs.begin(), commandArgs.end());
    options.cwd = out.path();
    return runZuvedur(withLogin(sim, args), options);
  }
  // The git CLI in the repository: its standard output; a failure fails the test.
  std::string git(Strings args) {
    Strings argv{"git", "-C", repo().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto done = runProcess("/usr/bin/git", argv);
    EXPECT_EQ(done.status, 0) << done.err;
    return done.out;
  }
  // fsck clean, and the work tree and index as HEAD has them.
  void expectInLine(std::string_view exceptPorcelain = "") {
    git({"fsck", "--full", "--no-progress"});
    EXPECT_EQ(git({"status", "--porcelain"}), exceptPorcelain);
    if (exceptPorcelain.empty()) {
      EXPECT_EQ(git({"diff", "HEAD"}), "");
    }
  }
  fs::path repo() const { return out / "repo"; }

  TempDir out;
};

// A fleet of two ADOMs; `generation` changes every configuration.
json::object twoAdoms(int generation) {
  Fleet fleet;
  fleet.adom("root").adom("edge");
  const std::string suffix = " v" + std::to_string(generation) + "\n";
  fleet.device("root", withText("FW1", "config one" + suffix));
  fleet.device("root", withText("FW2", "config two" + suffix));
  fleet.device("edge", withText("FW3", "config three" + suffix));
  return fleet.value();
}

// What a run killed in its commit leaves (git's index lock marked as ours,
// its new index, its temporary file in the work tree, the index and work
// tree of the commit before HEAD) is taken over and brought back to HEAD.
TEST_F(GetConfigsGitRecoveryTest, DeadRunsLeftoversAreTakenOverAndRepaired) {
  SimServer sim(twoAdoms(1));
  ASSERT_EQ(run(sim, {}).status, 0);
  sim.replaceFleet(twoAdoms(2));
  ASSERT_EQ(run(sim, {}).status, 0);
  ASSERT_TRUE(git({"status", "--porcelain"}).empty());
  // The branch moved, then the run died: index and files of the commit before.
  git({"reset", "-q", "HEAD~1", "--", "root/FW1.conf", "root/FW1.xml", "edge"});
  git({"checkout", "HEAD~1", "--", "root/FW1.conf", "edge/FW3.conf"});
  fs::remove(repo() / "root/FW2.xml");
  writeFile(repo() / ".git/index.lock", "zuvedur 999999\n");
  writeFile(repo() / ".git/zuvedur-index-999999", "half an index");
  writeFile(repo() / "root/.zuvedur-tmp-999999-1", "half a file");
  const std::string head = GitInspect(repo()).head();

  auto next = run(sim, {"-report", "r.json"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(
      countLines(next.err, "] Git: took over the lock " + (repo() / ".git/index.lock").string() +
                               " that an earlier run (process 999999) left when it ended"),
      1u)
      << next.err;
  EXPECT_TRUE(has(next.err, "] Git: 5 files of " + repo().string() +
                                " were apart from HEAD (an earlier run did not finish): brought "
                                "back to HEAD's content"))
      << next.err;
  EXPECT_TRUE(has(next.err, "Git: nothing changed in")) << next.err;
  EXPECT_EQ(GitInspect(repo()).head(), head);
  EXPECT_EQ(readFile(repo() / "root/FW1.conf"), "config one v2\n");
  for (const char* stray :
       {".git/index.lock", ".git/zuvedur-index-999999", "root/.zuvedur-tmp-999999-1"}) {
    EXPECT_FALSE(fs::exists(repo() / stray)) << stray;
  }
  expectInLine();
}

// Two stop signals as the commit starts (Ctrl-C twice, a service manager
// giving up): wherever they land, the next run succeeds and the repository
// agrees with HEAD.
TEST_F(GetConfigsGitRecoveryTest, SecondSignalDuringTheCommitLeavesAUsableRepository) {
  SimServer sim(twoAdoms(1));
  ASSERT_EQ(run(sim, {}).status, 0);
  sim.replaceFleet(twoAdoms(2));
  RunOptions options;
  auto sent = std::make_shared<bool>(false);
  options.whileRunning = [sent](pid_t pid, std::string_view err) {
    if (*sent || err.find("Backup summary") == std::string_view::npos) return;
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGTERM);
    *sent = true;
  };
  auto stopped = run(sim, {}, options);
  EXPECT_TRUE(*sent) << stopped.err;
  auto next = run(sim, {});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(GitInspect(repo()).fileAt("HEAD", "root/FW1.conf"), "config one v2\n");
  expectInLine();
}

// A file the admin changed is left alone and named; another process's
// index lock and a live run's lock refuse the repository, while the folder
// is still written.
TEST_F(GetConfigsGitRecoveryTest, HandEditsAndLiveHoldersAreLeftAlone) {
  SimServer sim(twoAdoms(1));
  ASSERT_EQ(run(sim, {}).status, 0);
  writeFile(repo() / "root/FW2.conf", "my own notes\n");
  auto edited = run(sim, {});
  EXPECT_EQ(edited.status, 0) << edited.err;
  EXPECT_TRUE(
      has(edited.err, "] Git: 1 files of " + repo().string() +
                          " were changed by hand and are left as they are: [root/FW2.conf]"))
      << edited.err;
  expectInLine(" M root/FW2.conf\n");
  EXPECT_EQ(readFile(repo() / "root/FW2.conf"), "my own notes\n");
  // A new configuration of that device is committed, but does not overwrite
  // the edit: the run says so and ends 1.
  sim.updateDevice("root", "FW2", {{"_sim", json::object{{"config_text", "config two v2\n"}}}});
  auto kept = run(sim, {"-report", "r.json"});
  EXPECT_EQ(kept.status, 1) << kept.err;
  EXPECT_TRUE(has(kept.err, "files of the work tree " + repo().string() +
                                " could not be written: [root/FW2.conf: changed by hand, not "
                                "overwritten]"))
      << kept.err;
  EXPECT_TRUE(has(json::parse(readFile(out / "r.json")).at("error").as_string(),
                  "root/FW2.conf: changed by hand"));
  EXPECT_EQ(GitInspect(repo()).fileAt("HEAD", "root/FW2.conf"), "config two v2\n");
  EXPECT_EQ(readFile(repo() / "root/FW2.conf"), "my own notes\n");

  // A live run of ours holds the repository.
  const int held = ::open((repo() / ".git/zuvedur.flock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  fs::create_directory(out / "folder");
  RunOptions inOut;
  inOut.cwd = out.path();
  auto busy =
      runZuvedur(withLogin(sim, {"getConfigs", "-git", "repo", "-directory", "folder"}), inOut);
  ::close(held);
  EXPECT_EQ(busy.status, 1);
  EXPECT_TRUE(has(busy.err, "] Git: the git repository " + repo().string() +
                                " is in use by another run of zuvedur"))
      << busy.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(out / "folder"), fs::directory_iterator()), 6);
}

// A full disk (the repository on a small tmpfs, where the test may mount
// one): the run claims the work tree's space while staging, so the device
// that does not fit fails before the commit (status 1, the report says
// why) and the repository stays in line; the next run, with room again,
// commits it.
TEST_F(GetConfigsGitRecoveryTest, FullDiskFailsTheDeviceBeforeTheCommit) {
  fs::create_directory(repo());
  auto mount = [&](const char* options) {
    return runProcess("/bin/mount",
                      {"mount", "-t", "tmpfs", "-o", options, "tmpfs", repo().string()})
               .status == 0;
  };
  if (::geteuid() != 0 || !mount("size=192k")) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path dir;
    ~Unmount() { runProcess("/bin/umount", {"umount", dir.string()}); }
  } unmount{repo()};
  SimServer sim(twoAdoms(1));
  ASSERT_EQ(run(sim, {}).status, 0);
  // Compresses to a small object, but is a large file in the work tree.
  const std::string large(400 * 1024, 'x');
  sim.updateDevice("root", "FW1", {{"_sim", json::object{{"config_text", large}}}});
  const std::string head = GitInspect(repo()).head();
  auto full = run(sim, {"-report", "r.json"});
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_TRUE(has(full.err,
                  "Device FW1 (root) not kept in the git repository: cannot stage its "
                  "files: "))
      << full.err;
  const auto report = json::parse(readFile(out / "r.json"));
  EXPECT_EQ(report.at("status"), 1);
  bool named = false;
  for (const auto& record : report.at("records").as_array()) {
    if (record.at("name") != "FW1") continue;
    EXPECT_EQ(record.at("outcome"), "failed");
    named = has(record.at("reason").as_string(), "No space left on device");
  }
  EXPECT_TRUE(named) << report;
  EXPECT_EQ(GitInspect(repo()).head(), head);
  expectInLine();

  ASSERT_EQ(runProcess("/bin/mount", {"mount", "-o", "remount,size=4m", repo().string()}).status,
            0);
  auto next = run(sim, {});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(GitInspect(repo()).fileAt("HEAD", "root/FW1.conf"), large);
  EXPECT_EQ(readFile(repo() / "root/FW1.conf"), large);
  expectInLine();
}

// A symbolic link on the way, a file where a folder goes, a name too long:
// that device fails before the commit, naming why; the others are kept.
TEST_F(GetConfigsGitRecoveryTest, PathsTheWorkTreeCannotHoldFailTheirDeviceOnly) {
  SimServer sim(twoAdoms(1));
  ASSERT_EQ(run(sim, {}).status, 0);
  Fleet next;
  next.adom("root").adom("edge").adom("flat");
  next.device("root", withText("FW1", "config one v2\n"));
  next.device("edge", withText("FW3", "config three v2\n"));
  next.device("flat", withText("FW4", "four\n"));
  next.device("edge", withText(std::string(251, 'L'), "long\n"));
  sim.replaceFleet(next.value());
  fs::create_directory(out / "outside");
  fs::rename(repo() / "root", out / "moved");
  fs::create_directory_symlink(out / "outside", repo() / "root");
  writeFile(repo() / "flat", "a file where the ADOM folder goes\n");

  auto result = run(sim, {"-report", "r.json"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(has(result.err, "Device FW1 (root) not kept in the git repository: the ADOM folder " +
                                  (repo() / "root").string() +
                                  " of the repository is a symbolic link, not followed"))
      << result.err;
  EXPECT_TRUE(has(result.err, "Device FW4 (flat) not kept in the git repository: a file " +
                                  (repo() / "flat").string() + " is where the ADOM folder goes"))
      << result.err;
  EXPECT_TRUE(has(result.err, "is too long for a file (256 bytes, at most 255)")) << result.err;
  EXPECT_TRUE(fs::is_empty(out / "outside"));
  GitInspect inspect(repo());
  EXPECT_EQ(inspect.file("edge/FW3.conf"), "config three v2\n");
  EXPECT_EQ(inspect.file("root/FW1.conf"), "config one v1\n");
  EXPECT_EQ(readFile(repo() / "edge/FW3.conf"), "config three v2\n");
}

// One repository, one server: the first commit records the server, a run
// against another server is refused before any download (-no-files) and
// leaves the repository as it was.
TEST_F(GetConfigsGitRecoveryTest, AnotherServerIsRefused) {
  SimServer first(twoAdoms(1));
  ASSERT_EQ(run(first, {}).status, 0);
  EXPECT_EQ(readFile(repo() / ".zuvedur-server"), "ORVVM0000000001\n");
  const std::string head = GitInspect(repo()).head();
  json::object other = twoAdoms(2);
  other["server"].as_object()["Serial Number"] = "ORVVM0000000002";
  other["server"].as_object()["Hostname"] = "orv-lab-02";
  SimServer second(other);
  auto refused = run(second, {});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(has(refused.err, "the git repository " + repo().string() +
                                   " holds the configurations of the server orv-lab-01 "
                                   "(ORVVM0000000001), not of orv-lab-02 (ORVVM0000000002), the "
                                   "server of this run: use one repository per server"))
      << refused.err;
  EXPECT_TRUE(second.requests("/sys/proxy/json").empty());
  EXPECT_EQ(GitInspect(repo()).head(), head);
  expectInLine();
}

// A night with nothing changed writes no object; packed objects keep git
// fsck clean.
TEST_F(GetConfigsGitRecoveryTest, UnchangedNightWritesNoObject) {
  SimServer sim(twoAdoms(1));
  ASSERT_EQ(run(sim, {}).status, 0);
  const std::string before = git({"count-objects", "-v"});
  ASSERT_EQ(run(sim, {}).status, 0);
  EXPECT_EQ(git({"count-objects", "-v"}), before);
  // Strays beside the report: another run's young one stays, an old one goes.
  writeFile(out / ".tmp-Young1", "");
  writeFile(out / ".tmp-Old123", "");
  fs::last_write_time(out / ".tmp-Old123",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_EQ(run(sim, {"-report", "r.json"}).status, 0);
  EXPECT_TRUE(fs::exists(out / ".tmp-Young1"));
  EXPECT_FALSE(fs::exists(out / ".tmp-Old123"));
  expectInLine();
}

// Each night's blobs go into one pack of their own: after nights of
// changes, and a night killed wherever it was, git finds every object
// (nothing dangling either) and `git log -p` tells each change.
TEST_F(GetConfigsGitRecoveryTest, NightsInPacksKeepTheHistoryThroughAKill) {
  SimServer sim(twoAdoms(1));
  ASSERT_EQ(run(sim, {}).status, 0);
  const std::string objects = git({"count-objects", "-v"});
  EXPECT_TRUE(has(objects, "\npacks: 1\n")) << objects;
  EXPECT_TRUE(has(objects, "\nin-pack: 6\n")) << objects;  // three devices, two files each
  sim.replaceFleet(twoAdoms(2));
  ASSERT_EQ(run(sim, {}).status, 0);
  EXPECT_EQ(git({"fsck", "--full", "--no-progress"}), "");

  // Killed as the downloads start (while staging), then as the commit starts.
  for (int night : {3, 4}) {
    sim.replaceFleet(twoAdoms(night));
    RunOptions options;
    auto sent = std::make_shared<bool>(false);
    if (night == 3) {
      auto signal = signalOnRequest(sim, "/sys/proxy/json", SIGKILL);
      options.whileRunning = [sent, signal](pid_t pid, std::string_view err) {
        signal(pid, err);
        *sent = true;
      };
    } else {
      options.whileRunning = [sent](pid_t pid, std::string_view err) {
        if (*sent || err.find("Backup summary") == std::string_view::npos) return;
        ::kill(pid, SIGKILL);
        *sent = true;
      };
    }
    auto killed = run(sim, {}, options);
    EXPECT_TRUE(*sent) << killed.err;
    auto next = run(sim, {});
    EXPECT_EQ(next.status, 0) << next.err;
    for (const auto& name : fs::directory_iterator(repo() / ".git")) {
      EXPECT_FALSE(name.path().filename().string().starts_with("zuvedur-pack-")) << name.path();
    }
    EXPECT_EQ(git({"fsck", "--full", "--no-progress"}), "") << night;
    expectInLine();
  }
  const std::string log = git({"log", "-p", "--format=%s", "--", "root/FW1.conf"});
  EXPECT_TRUE(has(log, "-config one v3\n+config one v4\n")) << log;
  EXPECT_TRUE(has(log, "-config one v2\n+config one v3\n")) << log;
  EXPECT_TRUE(has(log, "-config one v1\n+config one v2\n")) << log;
  EXPECT_TRUE(has(log, "+config one v1\n")) << log;
  EXPECT_EQ(GitInspect(repo()).commits(), 4u);
}

}  // namespace
}  // namespace e2e
