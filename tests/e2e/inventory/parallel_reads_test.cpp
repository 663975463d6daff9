// listDevices -parallel and workaroundSDWAN70 -collect -parallel against
// orvane-sim: with reads on several connections at once, the output, the
// workbook, the document, every log line and the exit status are those of
// one read at a time, even when the answers come back out of order; each
// read is sent once; an interrupt stops every lane and logs out once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = ZUVEDUR_SOURCE_DIR;

// The log without its timestamps, the only part that differs between runs.
std::string withoutTimes(const std::string& text) {
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})",
                                std::regex::multiline);
  return std::regex_replace(text, stamp, "[T");
}

// How many requests went to each url holding `part`, and over how many
// client connections (the simulator logs the client's port).
struct Traffic {
  std::map<std::string, int> perUrl;
  std::set<std::int64_t> ports;
};
Traffic traffic(const SimServer& sim, std::string_view part) {
  Traffic t;
  for (const auto& request : sim.requests()) {
    const auto* url = request.if_contains("url");
    if (url == nullptr || !url->is_string()) continue;
    const std::string text(url->get_string());
    if (text.find(part) == std::string::npos) continue;
    ++t.perUrl[text];
    if (const auto* port = request.if_contains("port"); port && port->is_int64()) {
      t.ports.insert(port->as_int64());
    }
  }
  return t;
}

// The workbook's parts but its creation time, as "name: bytes" lines.
std::string workbookParts(const fs::path& file) {
  auto result = runProcess("/usr/bin/python3",
                           {"/usr/bin/python3", "-c",
                            "import sys, zipfile\n"
                            "z = zipfile.ZipFile(sys.argv[1])\n"
                            "for n in sorted(z.namelist()):\n"
                            "    if n != 'docProps/core.xml': print(n, z.read(n).hex())\n",
                            file.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// Nine ADOMs of three devices; the first answers last, the fifth is refused.
Fleet listingFleet() {
  Fleet fleet;
  for (int a = 0; a < 9; ++a) {
    const std::string adom = "adom-" + std::to_string(a);
    fleet.adom(adom);
    for (int d = 0; d < 3; ++d) {
      json::object device = deviceRecord("FW-" + std::to_string(a) + "-" + std::to_string(d));
      device["sn"] = "VX" + std::to_string(a * 10 + d);
      device["ha_group_name"] = "";
      device["os_ver"] = "7.0";
      device["mr"] = 2;
      fleet.device(adom, std::move(device));
    }
  }
  fleet.fault({{"url", "/dvmdb/adom/adom-0/device"},
               {"delay_ms", 300},
               {"action", "drip"},
               {"interval_ms", 1},
               {"bytes", 65536}});
  fleet.fault({{"url", "/dvmdb/adom/adom-4/device"}, {"code", -11}, {"message", "No permission"}});
  return fleet;
}

TEST(ParallelReads, ListingMatchesOneAtATime) {
  SimServer sim(listingFleet());
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"table with workbook", {"-excel", "devices.xlsx"}},
      {"csv", {"-format", "csv"}},
      {"json", {"-format", "json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, RunResult> runs;
    std::map<std::string, std::string> books;
    for (const std::string parallel : {"1", "4"}) {
      sim.clearRequests();
      std::vector<std::string> args = {"-loglevel", "debug", "listDevices", "-parallel", parallel};
      args.insert(args.end(), c.options.begin(), c.options.end());
      RunOptions options;
      options.cwd = dir.path();
      runs[parallel] = runZuvedur(withLogin(sim, args), options);
      if (fs::exists(dir / "devices.xlsx")) {
        books[parallel] = workbookParts(dir / "devices.xlsx");
        fs::remove(dir / "devices.xlsx");
      }
      // Every ADOM read once; more lanes, more connections.
      const Traffic reads = traffic(sim, "/device");
      EXPECT_EQ(reads.perUrl.size(), 9u);
      for (const auto& [url, n] : reads.perUrl) {
        EXPECT_EQ(n, 1) << url;
      }
      EXPECT_GE(reads.ports.size(), parallel == "1" ? 1u : 2u);
      EXPECT_LE(reads.ports.size(), parallel == "1" ? 1u : 4u);
      EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
    }
    const RunResult& one = runs["1"];
    const RunResult& four = runs["4"];
    EXPECT_EQ(one.status, 1) << one.err;
    EXPECT_EQ(four.status, one.status);
    EXPECT_EQ(four.out, one.out);
    EXPECT_NE(one.out.find("FW-0-0"), std::string::npos);
    EXPECT_EQ(one.out.find("FW-4-"), std::string::npos);
    EXPECT_EQ(countLines(one.err, "Cannot list the devices of ADOM adom-4: error status -11"), 1u)
        << one.err;
    EXPECT_EQ(withoutTimes(four.err), withoutTimes(one.err));
    EXPECT_EQ(books["4"], books["1"]);
  }
  EXPECT_TRUE(sim.sessions().empty());
}

TEST(ParallelReads, InterruptedListingStopsEveryLaneAndLogsOutOnce) {
  Fleet fleet = listingFleet();
  // Every device list but the refused one is never answered: each lane waits
  // on its first ADOM when the signal comes.
  auto& faults = fleet.value()["faults"].as_array();
  faults.insert(faults.begin(), json::object{{"url_regex", "/dvmdb/adom/adom-[0-35-8]/device"},
                                             {"action", "hang"}});
  SimServer sim(fleet);
  RunOptions options;
  options.whileRunning = signalOnRequest(sim, "/dvmdb/adom/adom-2/device", SIGINT);
  auto run = runZuvedur(withLogin(sim, {"listDevices", "-parallel", "4"}), options);
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_EQ(countLines(run.err, "Interrupted by SIGINT"), 1u) << run.err;
  EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
  EXPECT_TRUE(sim.sessions().empty());
  // The lanes took no ADOM after the signal: the first eight at most.
  EXPECT_TRUE(traffic(sim, "/dvmdb/adom/adom-8/device").perUrl.empty());
}

TEST(ParallelReads, ParallelNeedsAPositiveCount) {
  SimServer sim(Fleet{});
  for (const char* value : {"0", "-2"}) {
    auto listing = runZuvedur(withLogin(sim, {"listDevices", "-parallel", value}));
    EXPECT_EQ(listing.status, 2);
    EXPECT_NE(listing.err.find("Parameter -parallel must be at least 1!"), std::string::npos);
    auto collect = runZuvedur(
        withLogin(sim, {"workaroundSDWAN70", "-collect", "-file", "x.xml", "-parallel", value}));
    EXPECT_EQ(collect.status, 1);
    EXPECT_NE(collect.err.find("Parameter -parallel must be at least 1!"), std::string::npos);
  }
  auto restore = runZuvedur(
      withLogin(sim, {"workaroundSDWAN70", "-restore", "-file", "x.xml", "-parallel", "2"}));
  EXPECT_EQ(restore.status, 1);
  EXPECT_NE(restore.err.find("Parameter -parallel needs -collect!"), std::string::npos);
}

// ---------------------------------------------------------------- -collect

// The demo 6.4 fleet with five more copies of its "branch" ADOM; the first
// user ADOM's profiles answer last.
json::object collectFleet() {
  json::object fleet = json::parse(readFile(kSource / "demo/fleet-sdwan64.json")).as_object();
  auto& adoms = fleet["adoms"].as_array();
  auto& sdwan = fleet["sdwan64"].as_object();
  const json::value branch = adoms[1];
  const json::value branchSdwan = sdwan["branch"];
  for (int i = 2; i <= 6; ++i) {
    json::object copy = branch.as_object();
    copy["name"] = "branch" + std::to_string(i);
    copy["oid"] = 200 + i;
    copy["devices"] = json::array{};
    adoms.push_back(copy);
    sdwan["branch" + std::to_string(i)] = branchSdwan;
  }
  fleet["server"].as_object()["Max Number of Admin Domains"] = 20;
  fleet["faults"] = json::array{json::object{{"url", "/pm/wanprof/adom/root"},
                                             {"delay_ms", 300},
                                             {"action", "drip"},
                                             {"interval_ms", 1},
                                             {"bytes", 65536}}};
  return fleet;
}

// The document with its collection time and address taken out.
std::string documentBody(std::string document) {
  static const std::regex varying(R"((generated|hostname)="[^"]*")");
  return std::regex_replace(document, varying, "$1=\"\"");
}

TEST(ParallelReads, CollectMatchesOneAtATime) {
  struct Case {
    const char* name;
    json::array faults;  // added to the fleet's own
    int status;
  };
  const Case cases[] = {
      {"whole server", {}, 0},
      {"failing ADOM",
       {json::object{
           {"url", "/pm/wanprof/adom/branch4"}, {"code", -11}, {"message", "No permission"}}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object fleet = collectFleet();
    for (const auto& f : c.faults) fleet["faults"].as_array().push_back(f);
    SimServer sim(fleet);
    TempDir dir;
    std::map<std::string, RunResult> runs;
    std::map<std::string, std::string> documents;
    for (const std::string parallel : {"1", "4"}) {
      sim.clearRequests();
      const fs::path file = dir / "sdwan.xml";
      runs[parallel] =
          runZuvedur(withLogin(sim, {"-loglevel", "debug", "workaroundSDWAN70", "-collect",
                                     "-parallel", parallel, "-file", file.string()}));
      documents[parallel] = readFile(file);
      fs::remove(file);
      const Traffic profiles = traffic(sim, "/pm/wanprof/adom/");
      for (const auto& [url, n] : profiles.perUrl) {
        EXPECT_EQ(n, 1) << url;
      }
      const std::size_t connections = traffic(sim, "").ports.size();
      EXPECT_LE(connections, parallel == "1" ? 1u : 4u);
      EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
    }
    EXPECT_EQ(runs["1"].status, c.status) << runs["1"].err;
    EXPECT_EQ(runs["4"].status, c.status);
    EXPECT_EQ(withoutTimes(runs["4"].err), withoutTimes(runs["1"].err));
    EXPECT_EQ(documentBody(documents["4"]), documentBody(documents["1"]));
    if (c.status == 0) {
      EXPECT_NE(documents["1"].find("adom=\"branch6\""), std::string::npos);
    } else {
      EXPECT_EQ(documents["1"], "");
      EXPECT_NE(runs["1"].err.find("CRITICAL"), std::string::npos);
    }
    EXPECT_TRUE(sim.sessions().empty());
  }
}

TEST(ParallelReads, InterruptedCollectWritesNothingAndLogsOutOnce) {
  json::object fleet = collectFleet();
  // No profile list of a branch ADOM is answered: the lanes wait there when
  // the signal comes.
  auto& faults = fleet["faults"].as_array();
  faults.insert(faults.begin(),
                json::object{{"url_regex", "/pm/wanprof/adom/branch[0-9]*"}, {"action", "hang"}});
  SimServer sim(fleet);
  TempDir dir;
  const fs::path file = dir / "never.xml";
  RunOptions options;
  options.whileRunning = signalOnRequest(sim, "/pm/wanprof/adom/branch", SIGTERM);
  auto run = runZuvedur(
      withLogin(sim, {"workaroundSDWAN70", "-collect", "-parallel", "4", "-file", file.string()}),
      options);
  EXPECT_EQ(run.status, 143) << run.err;
  EXPECT_EQ(countLines(run.err, "Interrupted by SIGTERM"), 1u) << run.err;
  EXPECT_EQ(countLines(run.err, "CRITICAL"), 0u) << run.err;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
  EXPECT_TRUE(sim.sessions().empty());
}

}  // namespace
}  // namespace e2e
