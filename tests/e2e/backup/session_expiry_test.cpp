// A session the server ends in the middle of a run: the run logs in again,
// sends the one refused read again and goes on; when no new session can be
// had it stops with the server's code and message.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr std::string_view kEnded =
    "The server ended the session (error status -11 : No permission for the resource): "
    "logging in again";
constexpr std::size_t kDevices = 6;

Fleet sixDevices() {
  Fleet fleet;
  fleet.adom("root");
  for (std::size_t i = 1; i <= kDevices; ++i) {
    fleet.device("root", deviceRecord("FW" + std::to_string(i)));
  }
  return fleet;
}

// The session of the fourth proxy request ends.
json::object endsAtFourthBatch() {
  return {{"url", "/sys/proxy/json"}, {"action", "end_session"}, {"after", 3}, {"times", 1}};
}

std::size_t savedConfigs(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::count_if(fs::directory_iterator(dir), fs::directory_iterator(),
                    [](const fs::directory_entry& e) { return e.path().extension() == ".conf"; }));
}

class SessionExpiryTest : public ::testing::Test {
 protected:
  TempDir dir;

  RunResult backup(const SimServer& sim, Strings more) {
    Strings args{"getConfigs",
                 "-size",
                 "1",
                 "-directory",
                 (dir / "out").string(),
                 "-report",
                 (dir / "report.json").string()};
    args.insert(args.end(), more.begin(), more.end());
    fs::create_directories(dir / "out");
    return runZuvedur(withLogin(sim, args));
  }
};

TEST_F(SessionExpiryTest, BackupLogsInAgainAndGoesOn) {
  for (const char* parallel : {"1", "3"}) {
    SCOPED_TRACE(parallel);
    Fleet fleet = sixDevices();
    fleet.fault(endsAtFourthBatch());
    SimServer sim(fleet);
    const fs::path session = dir / "session";
    fs::remove(session);
    fs::remove_all(dir / "out");
    RunResult run = backup(sim, {"-parallel", parallel});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(countLines(run.err, kEnded), 1u) << run.err;
    EXPECT_EQ(countLines(run.err, " ERROR "), 0u) << run.err;
    EXPECT_EQ(savedConfigs(dir / "out"), kDevices);
    EXPECT_EQ(sim.requests("sys/login/user").size(), 2u);
    // Only the refused request goes out twice; with three lanes the two
    // sent ahead with the ended session are refused and sent again too.
    const std::size_t proxies = sim.requests("/sys/proxy/json").size();
    if (std::string_view(parallel) == "1") {
      EXPECT_EQ(proxies, kDevices + 1);
    } else {
      EXPECT_GE(proxies, kDevices + 1);
      EXPECT_LE(proxies, kDevices + 3);
    }
  }
}

TEST_F(SessionExpiryTest, SessionFileGetsTheNewSession) {
  Fleet fleet = sixDevices();
  fleet.fault(endsAtFourthBatch());
  SimServer sim(fleet);
  Strings args = loginArgs(sim);
  const fs::path session = dir / "session";
  args.insert(args.end(), {"-session", session.string(), "getConfigs", "-size", "1", "-directory",
                           dir.path().string()});
  RunResult run = runZuvedur(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(countLines(run.err, kEnded), 1u) << run.err;
  const Strings live = sim.sessions();
  ASSERT_EQ(live.size(), 1u);  // the ended one is gone, the new one kept
  EXPECT_EQ(readFile(session), live.front());
}

TEST_F(SessionExpiryTest, NoNewSessionStopsTheRunWithTheServersWords) {
  struct Case {
    const char* name;
    json::object second;  // what makes the new session impossible
    std::string errPart;
  };
  const Case cases[] = {
      {"login refused",
       {{"url", "sys/login/user"}, {"after", 1}, {"code", -22}, {"message", "Login fail"}},
       "the server ended the session (error status -11 : No permission for the resource) and "
       "logging in again failed: failed to login"},
      {"refused again",
       {{"url", "/sys/proxy/json"}, {"action", "end_session"}, {"after", 3}, {"times", 1}},
       "the server ended the session (error status -11 : No permission for the resource) and "
       "refused the request again after a new login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet = sixDevices();
    fleet.fault(endsAtFourthBatch());
    fleet.fault(c.second);
    SimServer sim(fleet);
    fs::remove_all(dir / "out");
    RunResult run = backup(sim, {});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(countLines(run.err, c.errPart), 1u) << run.err;
    // Nothing is sent after the stop but the logout.
    EXPECT_LE(sim.requests("/sys/proxy/json").size(), 5u);
    EXPECT_EQ(sim.requests().back().at("url"), "sys/logout");
    const auto report = json::parse(readFile(dir / "report.json"));
    const auto& error = report.at("error");
    ASSERT_TRUE(error.is_string()) << report;
    EXPECT_NE(std::string_view(error.as_string()).find(c.errPart), std::string_view::npos)
        << report;
    EXPECT_EQ(savedConfigs(dir / "out"), 3u);
  }
}

// A device list read with an ended session is read again after a new login,
// also by lanes reading ADOMs side by side; the logout ends the new session.
TEST_F(SessionExpiryTest, DeviceListIsReadAgain) {
  for (const char* parallel : {"1", "3"}) {
    SCOPED_TRACE(parallel);
    Fleet fleet = sixDevices();
    for (const char* adom : {"a2", "a3", "a4"}) {
      fleet.adom(adom);
      fleet.device(adom, deviceRecord(std::string("FW-") + adom));
    }
    fleet.fault({{"url_regex", "/dvmdb/adom/.*/device"},
                 {"action", "end_session"},
                 {"after", 1},
                 {"times", 1}});
    SimServer sim(fleet);
    RunResult run = runZuvedur(withLogin(sim, {"listDevices", "-parallel", parallel}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(countLines(run.err, kEnded), 1u) << run.err;
    for (const char* name : {"FW6", "FW-a2", "FW-a3", "FW-a4"}) {
      EXPECT_NE(run.out.find(name), std::string::npos) << name << "\n" << run.out;
    }
    EXPECT_EQ(sim.requests("sys/login/user").size(), 2u);
    EXPECT_TRUE(sim.sessions().empty());
  }
}

// No new session for a listing: one ERROR, and the ADOMs after it are not asked for.
TEST_F(SessionExpiryTest, ListingStopsWhenNoNewSessionCanBeHad) {
  Fleet fleet = sixDevices();
  for (const char* adom : {"a2", "a3", "a4"}) fleet.adom(adom);
  fleet.fault({{"url_regex", "/dvmdb/adom/.*/device"},
               {"action", "end_session"},
               {"after", 1},
               {"times", 1}});
  fleet.fault({{"url", "sys/login/user"}, {"after", 1}, {"code", -22}, {"message", "Login fail"}});
  SimServer sim(fleet);
  RunResult run = runZuvedur(withLogin(sim, {"listDevices"}));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(countLines(run.err, "logging in again failed"), 1u) << run.err;
  EXPECT_EQ(countLines(run.err, "Cannot list the devices"), 1u) << run.err;
  std::size_t lists = 0;
  for (const auto& request : sim.requests()) {
    const auto* url = request.if_contains("url");
    if (url != nullptr && url->is_string() && url->get_string().ends_with("/device")) ++lists;
  }
  EXPECT_EQ(lists, 2u);
}

}  // namespace
}  // namespace e2e
