// workaroundSDWAN70 -collect against orvane-sim playing a 6.4 server: the
// written document byte for byte, the ADOM selection, refusals that leave no
// file, the licence warning, and the command's option errors.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = ZUVEDUR_SOURCE_DIR;

// The demo fleet: per-device, platform, default and missing mappings, a
// static member, overrides inside and outside the profile, an ADOM without
// SD-WAN, a 6.2 ADOM and a provider ADOM.
json::object demoFleet() {
  return json::parse(readFile(kSource / "demo/fleet-sdwan64.json")).as_object();
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The document with the two values that differ from run to run replaced by
// the fixture's placeholders: the address the tool connected to, known
// exactly, and the collection time, which must lie within the run.
std::string normalized(std::string document, const SimServer& sim, std::int64_t from,
                       std::int64_t to) {
  const std::string host = "hostname=\"" + sim.target() + "\"";
  auto at = document.find(host);
  EXPECT_NE(at, std::string::npos) << "no " << host;
  if (at != std::string::npos) document.replace(at, host.size(), "hostname=\"@HOST@\"");
  const std::string key = "generated=\"";
  at = document.find(key);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) {
    auto end = document.find('"', at + key.size());
    std::int64_t generated = std::stoll(document.substr(at + key.size(), end - at - key.size()));
    EXPECT_GE(generated, from);
    EXPECT_LE(generated, to);
    document.replace(at + key.size(), end - at - key.size(), "@GENERATED@");
  }
  return document;
}

bool hasRequest(const SimServer& sim, std::string_view url) { return !sim.requests(url).empty(); }

TEST(SdwanCollect, WritesWholeDocument) {
  SimServer sim(demoFleet());
  TempDir dir;
  const fs::path file = dir / "sdwan.xml";
  const std::int64_t from = unixNow();
  auto run = runZuvedur(withLogin(sim, {"workaroundSDWAN70", "-collect", "-file", file.string()}));
  const std::int64_t to = unixNow();
  ASSERT_EQ(run.status, 0) << run.err;

  EXPECT_EQ(normalized(readFile(file), sim, from, to),
            readFile(kSource / "tests/e2e/fixtures/collect-sdwan64.xml"));

  // One ERROR per member that no mapping covers; the ADOM without SD-WAN
  // is a WARNING and the run goes on; nothing about the licence.
  EXPECT_EQ(countLines(run.err, "Cannot get physical mapping for interface \"lte0\""), 4u);
  EXPECT_EQ(
      countLines(run.err, "fail to get SD-WAN profiles, error: error status -6 : Invalid url"), 1u);
  EXPECT_EQ(countLines(run.err, "Max licensed ADOMs reached"), 0u);
  EXPECT_EQ(countLines(run.err, "Saved SD-WAN config in: " + file.string()), 1u);

  // The 6.2 ADOM is read under its legacy path; the provider ADOM is not
  // read at all; a member unknown among the normalized ones costs no read.
  EXPECT_TRUE(
      hasRequest(sim, "/pm/config/adom/legacy62/wanprof/old-sdwan/system/virtual-wan-link"));
  EXPECT_FALSE(hasRequest(sim, "/pm/wanprof/adom/msp"));
  const auto mappings = sim.requests("/pm/config/adom/branch/obj/dynamic/interface/");
  ASSERT_EQ(mappings.size(), 3u);
  EXPECT_EQ(mappings[0].at("params").at(0).at("filter"),
            (json::array{json::array{"name", "==", "wan1"}}));
  EXPECT_EQ(mappings[0].at("verbose"), 1);
}

TEST(SdwanCollect, GlobalAdomSelectsOneAdom) {
  SimServer sim(demoFleet());
  TempDir dir;
  const fs::path file = dir / "one.xml";
  // The restore's options are accepted and change nothing here.
  auto args = withLogin(sim, {"-adom", "legacy62", "workaroundSDWAN70", "-collect", "-file",
                              file.string(), "-template", "x", "-no-ipv6", "-dry-run"});
  auto run = runZuvedur(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string document = readFile(file);
  EXPECT_NE(document.find("<template adom=\"legacy62\" version=\"6.2\" name=\"old-sdwan\">"),
            std::string::npos);
  EXPECT_EQ(document.find("adom=\"branch\""), std::string::npos);
  EXPECT_FALSE(hasRequest(sim, "/pm/wanprof/adom/branch"));
  EXPECT_FALSE(hasRequest(sim, "/pm/wanprof/adom/root"));
}

TEST(SdwanCollect, RefusalsWriteNoFile) {
  struct Case {
    std::string name;
    std::function<void(json::object&)> change;
    std::vector<std::string> globals;
    std::string critical;
    std::string info;  // a line logged before the error, or empty
  };
  const Case cases[] = {
      {"server 7.0",
       [](json::object& f) {
         f["server"].as_object()["Major"] = 7;
         f["server"].as_object()["Minor"] = 0;
       },
       {},
       "cannot process ORV as the version is 7.0.5-build1234 and not 6.4",
       "Cannot process ORV as the version is 7.0.5-build1234 and not 6.4"},
      {"server 6.40",
       [](json::object& f) { f["server"].as_object()["Minor"] = 40; },
       {},
       "cannot process ORV as the version is 6.40.5-build1234 and not 6.4",
       ""},
      {"unknown ADOM",
       [](json::object&) {},
       {"-adom", "nowhere"},
       "no ADOM found matching with name: nowhere",
       ""},
      {"provider ADOM",
       [](json::object&) {},
       {"-adom", "msp"},
       "no ADOM found matching with name: msp",
       ""},
      {"broken ADOM version",
       [](json::object& f) { f["adoms"].as_array()[1].as_object()["os_ver"] = "x.0"; },
       {"-adom", "branch"},
       "cannot find major version for 6.4.5-build1234",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object fleet = demoFleet();
    c.change(fleet);
    SimServer sim(fleet);
    TempDir dir;
    const fs::path file = dir / "never.xml";
    std::vector<std::string> args = c.globals;
    args.insert(args.end(), {"workaroundSDWAN70", "-collect", "-file", file.string()});
    auto run = runZuvedur(withLogin(sim, args));
    EXPECT_EQ(run.status, 1);
    // The error is the run's last line.
    auto all = lines(run.err);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().ends_with("] " + c.critical)) << run.err;
    if (!c.info.empty()) {
      EXPECT_EQ(countLines(run.err, c.info), 1u) << run.err;
    }
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST(SdwanCollect, UnwritableFileIsReported) {
  SimServer sim(demoFleet());
  TempDir dir;
  const fs::path file = dir / "missing-dir" / "x.xml";
  auto run = runZuvedur(withLogin(sim, {"workaroundSDWAN70", "-collect", "-file", file.string()}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      countLines(run.err, "fail to write SD-WAN config to file " + file.string() + ", error: "), 1u)
      << run.err;
}

TEST(SdwanCollect, BeyondLicencedAdomsMissingObjectsAreWarnings) {
  json::object fleet = demoFleet();
  fleet["server"].as_object()["Max Number of Admin Domains"] = 1;  // 2 user ADOMs
  auto& sdwan = fleet["sdwan64"].as_object();
  sdwan["branch"].as_object().erase("interfaces");
  sdwan["legacy62"].as_object().erase("normalized");
  SimServer sim(fleet);
  TempDir dir;
  const fs::path file = dir / "partial.xml";
  auto run = runZuvedur(withLogin(sim, {"workaroundSDWAN70", "-collect", "-file", file.string()}));
  ASSERT_EQ(run.status, 0) << run.err;
  // One per mapping read of branch (wan1, lte0, vpn0), one for legacy62's
  // normalized members.
  EXPECT_EQ(
      countLines(run.err,
                 "Max licensed ADOMs reached (2/1) cannot retrieve information for ADOM branch"),
      3u)
      << run.err;
  EXPECT_EQ(
      countLines(run.err,
                 "Max licensed ADOMs reached (2/1) cannot retrieve information for ADOM legacy62"),
      1u);
  // The entries keep their settings but get no mapping; legacy62's mapped
  // entry keeps only its member name.
  const std::string document = readFile(file);
  EXPECT_EQ(document.find("<physical device=\"FW"), std::string::npos);
  EXPECT_NE(document.find("<normalized>wan1</normalized>"), std::string::npos);
  EXPECT_NE(document.find(
                "<member>wan62-member</member>\n    <normalized></normalized>\n   </interface>"),
            std::string::npos);
}

TEST(SdwanCollect, OptionErrorsEndWithStatusOne) {
  const std::string listing =
      "Usage of workaroundSDWAN70:\n"
      "  -collect\n    \tRetrieves SD-WAN configuration from Orvane v6.4\n"
      "  -dry-run\n    \tExecute a dry run\n"
      "  -file string\n    \tFilename to store the SD-WAN config file\n"
      "  -no-default-meta\n    \tDo not use metavariables\n"
      "  -no-ipv6\n    \tDo not use metavariables for IPv6\n"
      "  -parallel int\n    \tNumber of ADOMs -collect reads at once, each on its own connection "
      "(default 1)\n"
      "  -plan string\n    \tWrite the plan of -restore to this file before any change (JSON for "
      "*.json)\n"
      "  -report string\n    \tWith -verify, file to write its report to, as JSON (- for standard "
      "output)\n"
      "  -restore\n    \tRestores SD-WAN configuration from XML file generated by -collect to "
      "Orvane v7.0\n"
      "  -template string\n    \tTemplate to restore\n"
      "  -verify\n    \tCompare the server with what -restore of -file writes (status 1 if not)\n";
  const std::string longText =
      "Generate an XML file containing the SD-WAN configuration from Orvane 6.4.x or restore an "
      "XML file to Orvane 7.0.x\n\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, longText + listing},
      {{"-collect"}, "Parameter -file is mandatory!\n\n" + listing},
      {{"-file", "x.xml"}, "Either -collect or -restore must be specified!\n\n" + listing},
      {{"-bogus"}, "flag provided but not defined: -bogus\n" + longText + listing},
  };
  SimServer sim(Fleet{});
  for (const auto& c : cases) {
    std::vector<std::string> args{"workaroundSDWAN70"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = runZuvedur(withLogin(sim, args));
    EXPECT_EQ(run.status, 1) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace e2e
