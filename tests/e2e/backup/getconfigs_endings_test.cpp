// Every ending of a getConfigs run leaves its report and its metrics, and
// they say what the exit status says: runs that end before the backup,
// output paths refused before it, and a stop signal that comes after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.hpp"
#include "tests/support/git_inspect.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

bool has(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

std::string sample(std::string_view name, std::string_view server, std::string_view value) {
  return std::string(name) + "{server=\"" + std::string(server) + "\"} " + std::string(value) +
         "\n";
}

constexpr std::string_view kLastSuccess = "zuvedur_backup_last_success_timestamp_seconds";
constexpr std::string_view kSuccess = "zuvedur_backup_success";

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

Fleet oneDevice() {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1"));
  return fleet;
}

class GetConfigsEndingsTest : public ::testing::Test {
 protected:
  RunResult run(Strings args, RunOptions options = {}) {
    options.cwd = out.path();
    options.env.emplace_back("XDG_CONFIG_HOME", (out / "no-config").string());
    options.unsetEnv = {"ZUVEDUR_CONFIG", "ZUVEDUR_PASSWORD"};
    return runZuvedur(args, options);
  }

  TempDir out;
};

// Monitoring must see a failed night whatever failed: the login, the
// connection, the profile or the command's own options. The metrics file is
// for the collector's user to read, the report keeps the umask.
TEST_F(GetConfigsEndingsTest, RunsThatEndBeforeTheBackupLeaveBoth) {
  SimServer sim(oneDevice());
  int closedPort = 0;
  {
    SimServer gone{Fleet{}};
    closedPort = gone.port();
    gone.stop();
  }
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
  const struct {
    const char* name;
    Strings globals;
    Strings command;  // after the outputs
    std::string server;
    std::string error;  // a part of the report's error
  } cases[] = {
      {"wrong password",
       {"-host", "127.0.0.1", "-port", std::to_string(sim.port()), "-password", "Wr0ng-pa55"},
       {},
       sim.target(),
       "login"},
      {"refused connection",
       {"-host", "127.0.0.1", "-port", std::to_string(closedPort), "-password", "Wr0ng-pa55"},
       {},
       closed,
       "Couldn't connect to server"},
      {"refused profile", withLogin(sim, {"-profile", "nope"}), {}, sim.target(), "\"nope\""},
      {"refused options",
       loginArgs(sim),
       {"-device", "a", "-sn", "b"},
       sim.target(),
       "Parameters -device and -sn are mutually exclusive!"},
  };
  const mode_t umask = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out / "r.json");
    writeFile(out / "m.prom", sample(kLastSuccess, c.server, "1700000000"));
    Strings args = c.globals;
    for (const char* word : {"getConfigs", "-report", "r.json", "-metrics", "m.prom"}) {
      args.push_back(word);
    }
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto result = run(args);
    EXPECT_EQ(result.status, 1) << result.err;
    const json::object report = json::parse(readFile(out / "r.json")).as_object();
    EXPECT_EQ(report.at("status"), 1);
    EXPECT_EQ(report.at("interrupted"), false);
    EXPECT_EQ(report.at("server").at("address"), json::value(c.server));
    EXPECT_TRUE(report.at("records").as_array().empty());
    EXPECT_EQ(report.at("summary").at("devices"), 0);
    ASSERT_TRUE(report.at("error").is_string());
    EXPECT_TRUE(has(report.at("error").as_string(), c.error)) << report.at("error");
    const std::string metrics = readFile(out / "m.prom");
    EXPECT_TRUE(has(metrics, sample(kSuccess, c.server, "0"))) << metrics;
    EXPECT_TRUE(has(metrics, sample(kLastSuccess, c.server, "1700000000"))) << metrics;
    EXPECT_EQ(modeOf(out / "m.prom"), 0644u);
    EXPECT_EQ(modeOf(out / "r.json"), 0600u);
  }
  ::umask(umask);
  EXPECT_TRUE(sim.requests("/sys/proxy/json").empty());

  // A command line that cannot be read names no file to write.
  const std::string earlier = readFile(out / "m.prom");
  fs::remove(out / "r.json");
  auto unreadable = run(
      withLogin(sim, {"getConfigs", "-report", "r.json", "-metrics", "m.prom", "-parallel", "0"}));
  EXPECT_EQ(unreadable.status, 2);
  EXPECT_FALSE(fs::exists(out / "r.json"));
  EXPECT_EQ(readFile(out / "m.prom"), earlier);
}

// An output that is not a regular file is refused before any download; a
// link is written through, and stays a link.
TEST_F(GetConfigsEndingsTest, OutputPathsAreCheckedFirst) {
  SimServer sim(oneDevice());
  fs::create_directory(out / "data");
  fs::create_symlink("data/real.prom", out / "m.prom");
  // Standard output is a pipe here: /dev/stdout names a FIFO.
  auto refused =
      run(withLogin(sim, {"getConfigs", "-report", "/dev/stdout", "-metrics", "m.prom"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(has(refused.err, "] -report: /dev/stdout is a FIFO, not a regular file\n"))
      << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(sim.requests("/sys/proxy/json").empty());
  EXPECT_TRUE(fs::is_symlink(out / "m.prom"));
  EXPECT_TRUE(has(readFile(out / "data/real.prom"), sample(kSuccess, sim.target(), "0")));

  auto folder = run(withLogin(sim, {"getConfigs", "-metrics", (out / "data").string()}));
  EXPECT_EQ(folder.status, 1);
  EXPECT_TRUE(has(folder.err,
                  "] -metrics: " + (out / "data").string() + " is a folder, not a regular file\n"))
      << folder.err;
  EXPECT_TRUE(sim.requests("/sys/proxy/json").empty());

  auto good = run(withLogin(sim, {"getConfigs", "-metrics", "m.prom"}));
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_TRUE(fs::is_symlink(out / "m.prom"));
  EXPECT_TRUE(has(readFile(out / "data/real.prom"), sample(kSuccess, sim.target(), "1")));
}

TEST_F(GetConfigsEndingsTest, UnwritableFolderIsRefusedBeforeAnyDownload) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  SimServer sim(oneDevice());
  fs::create_directory(out / "ro");
  fs::permissions(out / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto result = run(withLogin(sim, {"getConfigs", "-directory", "ro", "-metrics", "m.prom"}));
  fs::permissions(out / "ro", fs::perms::owner_all);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(has(result.err, "] cannot write into the folder '" + (out / "ro").string() +
                                  "': Permission denied\n"))
      << result.err;
  EXPECT_TRUE(sim.requests("/sys/proxy/json").empty());
  EXPECT_TRUE(has(readFile(out / "m.prom"), sample(kSuccess, sim.target(), "0")));
}

// A signal during the logout comes after the backup and the commit: the run
// completed, and its status, report and metrics say so together.
TEST_F(GetConfigsEndingsTest, SignalAfterTheWorkIsDone) {
  Fleet fleet = oneDevice();
  fleet.fault({{"url", "sys/logout"}, {"delay_ms", 600}, {"code", 0}});
  SimServer sim(fleet);
  RunOptions options;
  options.whileRunning = signalOnRequest(sim, "sys/logout", SIGTERM);
  auto result =
      run(withLogin(sim, {"getConfigs", "-git", "repo", "-report", "r.json", "-metrics", "m.prom"}),
          options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(
      has(result.err, "] Interrupted by SIGTERM after the work was done: the run completed\n"))
      << result.err;
  EXPECT_EQ(testgit::GitInspect(out / "repo").commits(), 1u);
  const json::object report = json::parse(readFile(out / "r.json")).as_object();
  EXPECT_EQ(report.at("status"), 0);
  EXPECT_EQ(report.at("interrupted"), false);
  EXPECT_EQ(report.at("records").at(0).at("outcome"), "saved");
  EXPECT_TRUE(has(readFile(out / "m.prom"), sample(kSuccess, sim.target(), "1")));
}

// Stopped during the second batch, with the repository as the only store:
// the device received in the first is not saved anywhere, and the report
// says the run was interrupted, with the status it ends with.
TEST_F(GetConfigsEndingsTest, InterruptedRepositoryRunSavesNothing) {
  Fleet fleet = oneDevice();
  fleet.device("root", deviceRecord("FW2"));
  // Each answer takes half a second: the signal finds the run waiting for the second.
  fleet.set("backup", json::object{{"delay_ms_per_device", 500}});
  SimServer sim(fleet);
  RunOptions options;
  auto sent = std::make_shared<bool>(false);
  options.whileRunning = [&sim, sent](pid_t pid, std::string_view) {
    if (*sent || sim.requests("/sys/proxy/json").size() < 2) return;
    ::kill(pid, SIGTERM);
    *sent = true;
  };
  auto result = run(withLogin(sim, {"getConfigs", "-git", "repo", "-no-files", "-size", "1",
                                    "-report", "r.json", "-metrics", "m.prom"}),
                    options);
  EXPECT_EQ(result.status, 143) << result.err;
  const json::object report = json::parse(readFile(out / "r.json")).as_object();
  EXPECT_EQ(report.at("status"), 143);
  EXPECT_EQ(report.at("interrupted"), true);
  EXPECT_EQ(report.at("summary").at("saved"), 0);
  ASSERT_FALSE(report.at("records").as_array().empty());
  EXPECT_EQ(report.at("records").at(0).at("name"), "FW1");
  EXPECT_EQ(report.at("records").at(0).at("outcome"), "failed");
  EXPECT_TRUE(has(readFile(out / "m.prom"), sample(kSuccess, sim.target(), "0")));
}

// The last batch is a batch like the others: a signal that cuts it short
// stops the run, and the report and the metrics say so with its status.
TEST_F(GetConfigsEndingsTest, SignalDuringTheLastBatch) {
  Fleet fleet = oneDevice();
  fleet.set("backup", json::object{{"delay_ms_per_device", 2000}});
  SimServer sim(fleet);
  RunOptions options;
  options.whileRunning = signalOnRequest(sim, "/sys/proxy/json", SIGTERM);
  auto result =
      run(withLogin(sim, {"getConfigs", "-report", "r.json", "-metrics", "m.prom"}), options);
  EXPECT_EQ(result.status, 143) << result.err;
  const json::object report = json::parse(readFile(out / "r.json")).as_object();
  EXPECT_EQ(report.at("status"), 143);
  EXPECT_EQ(report.at("interrupted"), true);
  EXPECT_EQ(report.at("summary").at("saved"), 0);
  EXPECT_TRUE(has(readFile(out / "m.prom"), sample(kSuccess, sim.target(), "0")));
}

}  // namespace
}  // namespace e2e
