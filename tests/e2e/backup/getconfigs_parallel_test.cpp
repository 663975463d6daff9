// getConfigs with several batch requests in flight (-parallel) and with
// configurations large enough to arrive in many pieces: the files, their
// metadata and the log are those of one request at a time.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

json::object withSim(json::object record, json::object sim) {
  record["_sim"] = std::move(sim);
  return record;
}

// A folder's files with the run's times taken out: names without their
// stamp, metadata without the download time.
std::map<std::string, std::string> filesWithoutTimes(const fs::path& dir) {
  static const std::regex stamp("-[0-9]{12}\\.(conf|xml)$");
  static const std::regex downloaded("<downloaded>[0-9]+</downloaded>");
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::string content = readFile(entry.path());
    if (name.ends_with(".xml")) content = std::regex_replace(content, downloaded, "<downloaded/>");
    out[std::regex_replace(name, stamp, ".$1")] = std::move(content);
  }
  return out;
}

// The log without times, stamps and folder names, which differ between runs.
std::vector<std::string> logWithoutTimes(std::string_view err, const fs::path& dir) {
  static const std::regex clock("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  static const std::regex stamp("-[0-9]{12}\\.(conf|xml)");
  const std::string folder = fs::canonical(dir).string();
  std::vector<std::string> out;
  for (std::string line : lines(err)) {
    for (auto at = line.find(folder); at != std::string::npos; at = line.find(folder)) {
      line.replace(at, folder.size(), "DIR");
    }
    line = std::regex_replace(line, clock, "TIME");
    out.push_back(std::regex_replace(line, stamp, ".$1"));
  }
  return out;
}

// Every kind of answer: plain, Base64 wrapped and not, a large one, a
// failed one, a faulty one, an empty one, an offline device, and the
// answers of each batch in reverse order.
Fleet mixedFleet() {
  Fleet fleet;
  fleet.adom("root");
  for (int i = 1; i <= 9; ++i) {
    const std::string name = "FW" + std::to_string(i);
    json::object record = deviceRecord(name);
    if (i == 2) record = withSim(record, {{"config_size", 700000}});
    if (i == 3) record = withSim(record, {{"config_text", "config system\nend\n"}});
    if (i == 4)
      record = withSim(record, {{"backup_status", {{"code", -1}, {"message", "timeout"}}}});
    if (i == 5) record = withSim(record, {{"config", "QUJDREVG*UJD"}});
    if (i == 6) record = withSim(record, {{"config", ""}});
    if (i == 7) record = deviceRecord(name, "down");
    fleet.device("root", record);
  }
  // Each answer waits a little, as a real server's does while it fetches the
  // configurations: every lane has its connection before the first one is
  // free again, however loaded the machine.
  fleet.set("backup",
            json::object{{"order", "reversed"}, {"wrap_base64", 76}, {"delay_ms_per_device", 100}});
  return fleet;
}

RunResult backUp(const SimServer& sim, const fs::path& dir, std::vector<std::string> command) {
  std::vector<std::string> args = withLogin(sim, {"-loglevel", "debug", "getConfigs"});
  args.insert(args.end(), command.begin(), command.end());
  RunOptions options;
  options.cwd = dir;
  return runZuvedur(args, options);
}

// Each proxy request's targets, sorted; and the client ports they came from.
std::multiset<std::string> proxyBatches(const SimServer& sim, std::set<std::int64_t>* ports) {
  std::multiset<std::string> out;
  for (const auto& request : sim.requests("/sys/proxy/json")) {
    out.insert(json::serialize(request.at("params").at(0).at("data").at("target")));
    if (ports != nullptr) ports->insert(request.at("port").to_number<std::int64_t>());
  }
  return out;
}

TEST(GetConfigsParallel, SameFilesAndLogAsOneAtATime) {
  Fleet fleet = mixedFleet();
  SimServer sim(fleet);
  TempDir one, four;
  auto serial = backUp(sim, one.path(), {"-size", "2"});
  const auto serialBatches = proxyBatches(sim, nullptr);
  sim.clearRequests();
  auto parallel = backUp(sim, four.path(), {"-size", "2", "-parallel", "4"});

  // FW4's backup failed on the server, FW5 and FW6 answered no configuration:
  // both runs fail the same way.
  EXPECT_EQ(serial.status, 1) << serial.err;
  EXPECT_EQ(parallel.status, 1) << parallel.err;
  const auto files = filesWithoutTimes(one.path());
  EXPECT_EQ(files.size(), 10u);  // 5 saved pairs
  EXPECT_EQ(filesWithoutTimes(four.path()), files);
  EXPECT_EQ(files.at("root-FW2.conf"), sim.config("root", "FW2").value());
  const auto serialLog = logWithoutTimes(serial.err, one.path());
  const auto parallelLog = logWithoutTimes(parallel.err, four.path());
  EXPECT_EQ(parallelLog.size(), serialLog.size());
  for (std::size_t i = 0; i < std::min(serialLog.size(), parallelLog.size()); ++i) {
    ASSERT_EQ(parallelLog[i], serialLog[i]) << "line " << i;
  }

  // The same five requests, each sent once, spread over four connections.
  std::set<std::int64_t> ports;
  EXPECT_EQ(proxyBatches(sim, &ports), serialBatches);
  EXPECT_EQ(serialBatches.size(), 5u);
  EXPECT_EQ(ports.size(), 4u);
  EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
}

// A large configuration arrives in many pieces and is stored byte for byte;
// nothing but the backups is left in the folder.
TEST(GetConfigsParallel, LargeConfigurationsAreStoredWhole) {
  struct Case {
    const char* name;
    int wrap;
    std::vector<std::string> command;
  };
  const Case cases[] = {
      {"unwrapped, one at a time", 0, {}},
      {"wrapped, in parallel", 76, {"-size", "1", "-parallel", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet;
    fleet.adom("root");
    fleet.device("root", withSim(deviceRecord("BIG1"), {{"config_size", 6 * 1024 * 1024 + 1}}));
    fleet.device("root", withSim(deviceRecord("BIG2"), {{"config_size", 3 * 1024 * 1024}}));
    fleet.set("backup", json::object{{"wrap_base64", c.wrap}});
    SimServer sim(fleet);
    TempDir dir;
    auto run = backUp(sim, dir.path(), c.command);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto files = filesWithoutTimes(dir.path());
    ASSERT_EQ(files.size(), 4u);
    EXPECT_TRUE(files.at("root-BIG1.conf") == sim.config("root", "BIG1").value());
    EXPECT_EQ(files.at("root-BIG1.conf").size(), 6u * 1024 * 1024 + 1);
    EXPECT_TRUE(files.at("root-BIG2.conf") == sim.config("root", "BIG2").value());
    EXPECT_NE(run.err.find("Config size: 6291457"), std::string::npos);
  }
}

// One lane's request fails: its batch counts as failed, the others are
// saved, and the run ends with status 1.
TEST(GetConfigsParallel, FailedBatchInOneLane) {
  struct Case {
    const char* name;
    json::object fault;
  };
  const Case cases[] = {
      {"closed", {{"url", "/sys/proxy/json"}, {"action", "close"}, {"times", 1}}},
      {"not JSON",
       {{"url", "/sys/proxy/json"},
        {"action", "raw"},
        {"body", "Service unavailable"},
        {"times", 1}}},
      {"cut mid-answer", {{"url", "/sys/proxy/json"}, {"action", "truncate"}, {"times", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet;
    fleet.adom("root");
    for (int i = 1; i <= 8; ++i) {
      fleet.device("root",
                   withSim(deviceRecord("FW" + std::to_string(i)), {{"config_size", 200000}}));
    }
    fleet.fault(c.fault);
    SimServer sim(fleet);
    TempDir dir;
    auto run = backUp(sim, dir.path(), {"-size", "2", "-parallel", "3"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Backup summary: selected 8, saved 6, not connected 0, failed 2, "
                           "changed 0, unchanged 0, first backups 6"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(filesWithoutTimes(dir.path()).size(), 12u);  // no temporary file left
    EXPECT_EQ(sim.requests("/sys/proxy/json").size(), 4u);
    EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
  }
}

// A stop signal while several batches are in flight: every lane stops, the
// run logs out and ends with 128 + the signal, and no temporary file stays.
TEST(GetConfigsParallel, InterruptStopsEveryLane) {
  Fleet fleet;
  fleet.adom("root");
  for (int i = 1; i <= 12; ++i) {
    fleet.device("root",
                 withSim(deviceRecord("FW" + std::to_string(i)), {{"config_size", 300000}}));
  }
  // Each answer's first piece comes at once and the rest a second apart, so
  // the signal finds every lane in the middle of a configuration.
  fleet.fault(
      {{"url", "/sys/proxy/json"}, {"action", "drip"}, {"bytes", 65536}, {"interval_ms", 1000}});
  SimServer sim(fleet);
  TempDir dir;
  RunOptions options;
  options.cwd = dir.path();
  auto sent = std::make_shared<bool>(false);
  options.whileRunning = [&sim, sent](pid_t pid, std::string_view) {
    if (*sent || sim.requests("/sys/proxy/json").size() < 3) return;
    ::kill(pid, SIGTERM);
    *sent = true;
  };
  auto run = runZuvedur(withLogin(sim, {"getConfigs", "-size", "2", "-parallel", "3"}), options);
  EXPECT_EQ(run.status, 143) << run.err;
  EXPECT_NE(run.err.find("Interrupted by SIGTERM"), std::string::npos) << run.err;
  EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
  EXPECT_LT(sim.requests("/sys/proxy/json").size(), 6u) << "every batch was still requested";
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }
}

}  // namespace
}  // namespace e2e
