// workaroundSDWAN70 -plan and -verify against orvane-sim: the migration
// workflow collect -> plan -> restore -> verify, the plan's requests in a
// dry run, the cut names in a plan, and verification findings.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "orvanelib/sdwan/sdwan_document.hpp"
#include "tests/support/helpers.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing_support::text;

const fs::path kSource = ZUVEDUR_SOURCE_DIR;

// "method url" of every JSON-RPC request but the login, status and logout.
Strings calls(const SimServer& sim) {
  // Works on the simulator's own record, so the result has the order in which the requests
  // arrived. Session requests are dropped because they surround each run whatever the command
  // does.
  Strings out;
  for (const auto& request : sim.requests()) {
    const std::string url = text(request, "url");
    if (url == "sys/login/user" || url == "sys/logout" || url == "/sys/status") continue;
    // Anything the simulator received on another path is not an API call of the command and would
    // upset the exact comparisons below.
    if (text(request, "path") != "/jsonrpc") continue;
    out.push_back(text(request, "method") + " " + url);
  }
  return out;
}

// Parses the file anew on each call, so a test may edit the object it gets, as the real-run test
// does with the workspace flag, without touching another test's fleet.
json::object demoFleet(std::string_view name) {
  return json::parse(readFile(kSource / "demo" / name)).as_object();
}

// Puts the command name in front of the options and the login around both. The exit status is left
// to the caller, since several tests expect 1.
RunResult sdwan(const SimServer& sim, Strings options) {
  Strings args{"workaroundSDWAN70"};
  args.insert(args.end(), options.begin(), options.end());
  return runZuvedur(withLogin(sim, args));
}

// The document of the 6.4 demo fleet.
fs::path collected(const TempDir& dir) {
  // The 6.4 simulator lives only inside this function, so the file is all that passes from the
  // source server to the target.
  SimServer source(demoFleet("fleet-sdwan64.json"));
  fs::path file = dir / "sdwan.xml";
  auto run = sdwan(source, {"-collect", "-file", file.string()});
  // An ASSERT cannot stand here: it returns without a value, and this function returns a path. A
  // failed collect is recorded, and the caller goes on and fails at its own run.
  EXPECT_EQ(run.status, 0) << run.err;
  return file;
}

TEST(SdwanPlanVerify, CollectPlanRestoreVerify) {
  TempDir dir;
  const fs::path file = collected(dir);
  SimServer target(demoFleet("fleet-sdwan70.json"));

  const fs::path plan = dir / "plan.txt";
  // The dry run comes before the real restore, so the plan describes a target that still lacks the
  // document's members and variables.
  auto dry =
      sdwan(target, {"-restore", "-dry-run", "-file", file.string(), "-plan", plan.string()});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const std::string planText = readFile(plan);
  EXPECT_NE(planText.find("Template hq-sdwan in ADOM branch (members under system/sdwan)"),
            std::string::npos)
      << planText;
  // The "2" in the name is the interface's place in its zone and "g4" marks the IPv4 gateway. FW2
  // has a gateway of its own, which is why the two lines under one variable differ.
  EXPECT_NE(planText.find("    $(1_hq-sdwan underlay 2g4)  declare\n"
                          "       FW1/root = \"192.0.2.1\"\n"
                          "       FW2/root = \"198.51.100.1\"\n"),
            std::string::npos)
      << planText;
  EXPECT_NE(planText.find("Template old-sdwan in ADOM legacy62 (members under "
                          "system/virtual-wan-link)"),
            std::string::npos);

  auto restore = sdwan(target, {"-restore", "-file", file.string()});
  ASSERT_EQ(restore.status, 0) << restore.err;

  // Forgets the restore's writes, so that the check on the methods below sees the requests of the
  // verify run alone.
  target.clearRequests();
  auto verify = sdwan(target, {"-verify", "-file", file.string()});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out, "Verified 3 templates: the server matches the document\n");
  // Verification must leave the server as it is. Even the workspace unlock that opens a restore is
  // an "exec" and would fail here.
  for (const auto& call : calls(target)) EXPECT_TRUE(call.starts_with("get ")) << call;

  // One member's gateway and one device's variable change behind the
  // restore's back.
  json::object fleet = target.state().at("fleet").as_object();
  // The edits go into a copy of the fleet, and the simulator sees none of them until replaceFleet
  // hands the copy back.
  auto& section = fleet.at("sdwan70").as_object();
  for (auto& tmpl : section.at("templates").at("branch").as_array()) {
    if (text(tmpl, "name") == "hq-sdwan") {
      // Index 1 is the second member, the mapped one whose gateway was "$(1_hq-sdwan underlay
      // 2g4)". The literal address replaces the reference, which gives a member difference apart
      // from the variable difference made next.
      tmpl.at("members").as_array()[1].as_object()["gateway"] = "203.0.113.7";
    }
  }
  section.at("values").at("branch").at("FW2").at("root").as_object()["1_hq-sdwan underlay 2g4"] =
      "203.0.113.9";
  target.replaceFleet(fleet);

  // Counted beforehand because the log still holds the logout of the first verify run; the check
  // is on the increase.
  const std::size_t logouts = target.requests("sys/logout").size();
  verify = sdwan(target, {"-verify", "-file", file.string()});
  EXPECT_EQ(verify.status, 1) << verify.err;
  // A finding ends the run as a completed command does: one logout.
  EXPECT_EQ(target.requests("sys/logout").size(), logouts + 1);
  // The whole output is compared, so a finding too many fails as well. The member's difference
  // comes before the variable's, and the summary closes the list.
  EXPECT_EQ(lines(verify.out),
            (Strings{"branch/hq-sdwan: member $(1_hq-sdwan underlay 2if) zone underlay: gateway: "
                     "document \"$(1_hq-sdwan underlay 2g4)\", server \"203.0.113.7\"",
                     "branch/hq-sdwan: variable 1_hq-sdwan underlay 2g4 of FW2/root: document "
                     "\"198.51.100.1\", server \"203.0.113.9\"",
                     "Verified 3 templates: 2 differences"}));

  // The same findings as a report, one record per template and difference.
  const fs::path reportFile = dir / "verify.json";
  verify = sdwan(target, {"-verify", "-file", file.string(), "-report", reportFile.string()});
  EXPECT_EQ(verify.status, 1) << verify.err;
  // A report written to a file does not replace the text output: two findings and the summary are
  // still printed.
  EXPECT_EQ(lines(verify.out).size(), 3u);
  const json::object report = json::parse(readFile(reportFile)).as_object();
  EXPECT_EQ(report.at("command"), "workaroundSDWAN70 -verify");
  EXPECT_EQ(report.at("status"), 1);
  EXPECT_EQ(report.at("server").at("address"), json::value(target.target()));
  // Matching and differing count templates and add up to the total, 2 + 1 = 3. Differences counts
  // findings, and both of them belong to the one differing template.
  EXPECT_EQ(
      report.at("summary"),
      (json::object{{"templates", 3}, {"matching", 2}, {"differing", 1}, {"differences", 2}}));
  const auto& records = report.at("records").as_array();
  // Three template records and two difference records make five. The ASSERT guards the fixed
  // indexes used below.
  ASSERT_EQ(records.size(), 5u);
  std::size_t differing = 0;
  // The template records come first. hq-sdwan is looked up by name, so their order among
  // themselves does not matter, and the counter proves that it was met exactly once.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].at("kind"), "template");
    if (records[i].at("name") == "hq-sdwan") {
      EXPECT_EQ(records[i].at("outcome"), "differs");
      EXPECT_EQ(records[i].at("differences"), 2);
      ++differing;
    }
  }
  EXPECT_EQ(differing, 1u);
  EXPECT_EQ(records[4], (json::object{{"kind", "difference"},
                                      {"adom", "branch"},
                                      {"template", "hq-sdwan"},
                                      {"text",
                                       "variable 1_hq-sdwan underlay 2g4 of FW2/root: "
                                       "document \"198.51.100.1\", server \"203.0.113.9\""}}));
  // "-report -": the report alone on standard output.
  verify = sdwan(target, {"-verify", "-file", file.string(), "-report", "-"});
  EXPECT_EQ(verify.status, 1) << verify.err;
  // Parsing the whole of standard output is itself the check: a finding printed beside the report
  // would make the parse throw.
  EXPECT_EQ(json::parse(verify.out).at("summary").at("differences"), 2) << verify.out;

  // The ADOM and template filters select as for the restore.
  verify = sdwan(target, {"-verify", "-file", file.string(), "-template", "lab-sdwan"});
  // hq-sdwan still differs on the server at this point. Status 0 shows that templates left out by
  // the filter do not count towards the result.
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out, "Verified 1 templates: the server matches the document\n");
}

TEST(SdwanPlanVerify, DryRunPlanAddsOnlyTheMetafieldList) {
  TempDir dir;
  const fs::path file = collected(dir);
  SimServer target(demoFleet("fleet-sdwan70.json"));

  // A dry run without -plan gives the baseline, both for the requests and for the count of
  // metafields that the runs with -plan must repeat.
  auto today = sdwan(target, {"-restore", "-dry-run", "-file", file.string()});
  ASSERT_EQ(today.status, 0) << today.err;
  Strings expected = calls(target);
  const auto count = today.err.find("Maximum number of generated metafields");
  ASSERT_NE(count, std::string::npos) << today.err;
  // Cuts from the phrase to the end of its line, so the number is compared between runs without
  // being written into the test.
  const std::string countLine = today.err.substr(count, today.err.find('\n', count) - count);
  ASSERT_GE(expected.size(), 2u);
  // Position 1 is right behind the workspace unlock that opens the run. The plan needs the names
  // already declared on the server, which a plain dry run does not ask for.
  expected.insert(expected.begin() + 1, "get /dvmdb/_meta_fields/vdom");

  std::string previous;
  // Two runs against the same unchanged target. The first has nothing to compare with, and the
  // second must produce the same bytes.
  for (const char* name : {"plan.json", "again.json"}) {
    target.clearRequests();
    const fs::path plan = dir / name;
    auto run =
        sdwan(target, {"-restore", "-dry-run", "-file", file.string(), "-plan", plan.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(calls(target), expected);
    EXPECT_NE(run.err.find(countLine), std::string::npos) << run.err;
    const std::string bytes = readFile(plan);
    if (!previous.empty()) {
      EXPECT_EQ(bytes, previous);  // deterministic
    }
    previous = bytes;
  }
  auto root = json::parse(previous).as_object();
  EXPECT_EQ(root.at("dry-run"), true);
  EXPECT_EQ(root.at("templates").as_array().size(), 3u);
}

TEST(SdwanPlanVerify, RealRunWritesThePlanBeforeAnyChange) {
  TempDir dir;
  orvlib::SDWANTemplateInterfaceParameters defaults;
  defaults.Default = true;
  defaults.Gateway = "192.0.2.1";
  defaults.Status = "enable";
  orvlib::SDWANTemplateInterface iface;
  iface.Member = "wan1";
  iface.Physical = {{"FW1", "root", "device", "port1"}};
  iface.Parameters = {defaults};
  orvlib::SDWANData document;
  // A long template name, and a long zone name: the plan shows the names as
  // the restore cuts them.
  document.Template.push_back(
      {"branch", "6.4", "BranchOfficeTemplate", {}, {{"underlay", {iface}}}});
  // Names longer than their limit keep six characters at each end with "_" between:
  // "BranchOfficeTemplate" becomes "Branch_mplate" and this zone becomes "averyv_e_here". The
  // template name "short" stays whole, so the two cuts are seen apart.
  document.Template.push_back(
      {"branch", "6.4", "short", {}, {{"averyveryverylongzonename_here", {iface}}}});
  const fs::path file = dir / "long.xml";
  writeFile(file, orvlib::encodeSDWANData(document));

  json::object fleet = demoFleet("fleet-sdwan70.json");
  // Without workspace mode the restore sends no lock or commit, so the sequence checked below goes
  // straight from the plan's reads to the first write.
  fleet["sdwan70"].as_object()["workspace"] = false;
  SimServer target(fleet);
  const fs::path plan = dir / "plan.txt";
  auto run = sdwan(target, {"-restore", "-file", file.string(), "-plan", plan.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string planText = readFile(plan);
  for (const char* cut : {"$(1_Branch_mplate underlay 1if)  declare\n       FW1/root = \"port1\"\n",
                          "$(1_short averyv_e_here 1s4)  declare\n       FW1/root = \"\"\n"}) {
    EXPECT_NE(planText.find(cut), std::string::npos) << cut << planText;
  }
  // Neither template exists on the target when the plan is made, so their members cannot be
  // listed. The plan says so and the run goes on to create them.
  EXPECT_NE(planText.find("Delete members: unknown (cannot be read: Object does not exist)"),
            std::string::npos)
      << planText;
  EXPECT_NE(run.err.find("Restore plan of 2 templates written to " + plan.string()),
            std::string::npos);

  // Reads first: per template the ADOM's layout (which the fill then does
  // not ask again) and the members; then the restore's writes.
  const std::string members = "/system/sdwan/members/";
  Strings got = calls(target);
  // Needed before the slice: begin() + 7 on a shorter list would be undefined.
  ASSERT_GE(got.size(), 7u);
  EXPECT_EQ(Strings(got.begin(), got.begin() + 7),
            (Strings{"exec /dvmdb/adom/root/workspace/unlock/", "get /dvmdb/_meta_fields/vdom",
                     "get /dvmdb/adom/branch",
                     "get /pm/config/adom/branch/wanprof/BranchOfficeTemplate" + members,
                     "get /dvmdb/adom/branch", "get /pm/config/adom/branch/wanprof/short" + members,
                     "add /pm/wanprof/adom/branch"}));
  // Two templates in one ADOM give two layout queries, both made for the plan. If the fill asked
  // again, the count would be higher.
  EXPECT_EQ(std::count(got.begin(), got.end(), "get /dvmdb/adom/branch"), 2);

  // The document still holds the long names. A match shows that verification cuts them the same
  // way as the restore did.
  auto verify = sdwan(target, {"-verify", "-file", file.string()});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

TEST(SdwanPlanVerify, OptionAndDocumentErrors) {
  TempDir dir;
  const fs::path missing = dir / "missing.xml";
  const fs::path other = dir / "other.xml";
  writeFile(other, "<other></other>");
  struct Case {
    Strings args;
    std::string firstErrLine;
  };
  // These combinations are refused while the options are checked, so x.xml need not exist.
  const Case cases[] = {
      {{"-verify", "-restore", "-file", "x.xml"}, "Use -verify without -collect and -restore!"},
      {{"-verify", "-collect", "-file", "x.xml"}, "Use -verify without -collect and -restore!"},
      {{"-collect", "-plan", "p.txt", "-file", "x.xml"}, "Parameter -plan needs -restore!"},
      {{"-restore", "-report", "r.json", "-file", "x.xml"}, "Parameter -report needs -verify!"},
  };
  SimServer sim(Fleet{});
  for (const auto& c : cases) {
    auto run = sdwan(sim, c.args);
    EXPECT_EQ(run.status, 1) << c.firstErrLine;
    // An ASSERT, because the next line indexes the first line of the output.
    ASSERT_FALSE(lines(run.err).empty());
    EXPECT_EQ(lines(run.err)[0], c.firstErrLine);
    EXPECT_NE(run.err.find("Usage of workaroundSDWAN70:"), std::string::npos);
  }
  struct Failure {
    Strings args;
    std::string message;
  };
  // Here the options are valid and the document is at fault. The first message is matched up to
  // its colon only, as the system's reason follows it.
  const Failure failures[] = {
      {{"-verify", "-file", missing.string()}, "Verify fails with: error reading file: "},
      {{"-verify", "-file", other.string()},
       "Verify fails with: error unmarshaling file: expected element type <sdwandata> but have "
       "<other>"},
  };
  for (const auto& f : failures) {
    auto run = sdwan(sim, f.args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(f.message), std::string::npos) << run.err;
    // A failed verification must not look like a result, so standard output stays empty.
    EXPECT_TRUE(run.out.empty());
  }
}

}  // namespace
}  // namespace e2e
