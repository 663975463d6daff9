// workaroundSDWAN70 -restore against orvane-sim playing a 7.0 server: the
// exact sequence of requests for each switch, workspace locking, the dry
// run, the refusals, and a round trip from a 6.4 simulator to a 7.0 one.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "harness.hpp"
#include "orvanelib/sdwan/sdwan_document.hpp"
#include "tests/support/helpers.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using orvlib::SDWANTemplate;
using orvlib::SDWANTemplateInterface;
using orvlib::SDWANTemplateInterfaceParameters;
using Strings = std::vector<std::string>;
using testing_support::params;
using testing_support::text;

const fs::path kSource = ZUVEDUR_SOURCE_DIR;

// Returns a reference into the request, valid as long as the request is. The static null stands in
// when the request has no parameters or no data, so callers can test the kind of value without a
// null check. The first parameter is taken to be an object without a test.
const json::value& dataOf(const json::object& request) {
  static const json::value kNull;
  const auto* params = request.if_contains("params");
  if (params == nullptr || !params->is_array() || params->get_array().empty()) return kNull;
  const auto* data = params->get_array()[0].get_object().if_contains("data");
  return data != nullptr ? *data : kNull;
}

// One line per request, with what matters of its data: the value pairs of
// a metafield assignment, the name of a declaration, the scope of an
// assignment.
std::string describe(const json::object& request) {
  const std::string method = text(request, "method");
  const std::string url = text(request, "url");
  std::string line = method + " " + url;
  const json::value& data = dataOf(request);
  // Assignments, declarations and scope updates share their URL with others of their kind, so each
  // gets the part of its data that tells them apart. Other requests stay as plain "method url",
  // for example a member addition, whose data the tests check in the simulator's state.
  if (method == "set" && data.is_object() && data.get_object().contains("meta fields")) {
    for (const auto& pair : data.at("meta fields").as_object()) {
      line += " " + std::string(pair.key()) + "=" + std::string(pair.value().as_string());
    }
  } else if (method == "add" && url == "/dvmdb/_meta_fields/vdom") {
    line += " " + text(data, "name");
  } else if (method == "update" && data.is_object()) {
    // An update whose data has no "scope member" makes at() throw, so the test fails instead of
    // losing the scope from the line.
    for (const auto& member : data.at("scope member").as_array()) {
      line += " " + text(member, "name") + "/" + text(member, "vdom");
    }
  }
  return line;
}

// The restore's requests, without the login and logout around them.
Strings restoreRequests(const SimServer& sim) {
  Strings out;
  for (const auto& request : sim.requests()) {
    const std::string url = text(request, "url");
    if (url == "sys/login/user" || url == "sys/logout" || url == "/sys/status") continue;
    // Requests to other paths are not part of the API sequence that the tests spell out.
    if (text(request, "path") != "/jsonrpc") continue;
    out.push_back(describe(request));
  }
  return out;
}

// Only the requests around templates: workspace actions, template
// creation and assignment, and the ADOM query that opens each fill.
Strings templateSteps(const SimServer& sim) {
  Strings out;
  for (const auto& line : restoreRequests(sim)) {
    // "get /dvmdb/adom/" is 16 characters long, so a slash found from position 16 on means a path
    // below the ADOM. "get /dvmdb/adom/A" has none and is kept.
    if (line.find("/workspace/") != std::string::npos || line.starts_with("add /pm/wanprof/") ||
        line.starts_with("update /pm/wanprof/") ||
        (line.starts_with("get /dvmdb/adom/") && line.find('/', 16) == std::string::npos)) {
      // Cuts at the second space, so "update /pm/wanprof/adom/A/T1 FW1/root" loses its scope. A
      // line without a second space stays whole, because find then gives npos.
      out.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    }
  }
  return out;
}

// The addresses are, in order, IPv4 gateway, IPv6 gateway, IPv4 source and IPv6 source. They apply
// to a device without an entry of its own. The cost is left to params(), and the members restored
// from it below show 5.
SDWANTemplateInterfaceParameters defaults() {
  return params("", "192.0.2.1", "2001:db8::1", "0.0.0.0", "::");
}

// Numbers the ports from 1 in the order of the devices, so {"FW1", "FW2"} gives FW1 port1 and FW2
// port2. The count restarts with each call, which the legacy test relies on when it expects port1
// for FW2.
SDWANTemplateInterface mapped(std::vector<std::string> devices,
                              std::vector<SDWANTemplateInterfaceParameters> parameters) {
  SDWANTemplateInterface iface;
  iface.Member = "wan1-member";
  iface.Normalized = "wan1";
  int port = 0;
  for (const auto& device : devices) {
    iface.Physical.push_back({device, "root", "device", "port" + std::to_string(++port)});
  }
  iface.Parameters = std::move(parameters);
  return iface;
}

// Template name, zone name and the interface's place in the zone make up the variable names: "T",
// "wan" and first place give "1_T wan 1if" and its siblings.
SDWANTemplate oneInterface(std::string adom, std::string name, SDWANTemplateInterface iface,
                           std::string zone = "wan") {
  SDWANTemplate tmpl;
  tmpl.Adom = std::move(adom);
  tmpl.Version = "6.4";
  tmpl.Name = std::move(name);
  tmpl.Zone.push_back({std::move(zone), {std::move(iface)}});
  return tmpl;
}

SDWANTemplate simpleTemplate(std::string adom, std::string name) {
  return oneInterface(std::move(adom), std::move(name), mapped({"FW1"}, {defaults()}));
}

fs::path writeDocument(const TempDir& dir, std::vector<SDWANTemplate> templates) {
  orvlib::SDWANData document;
  document.Version = 1;
  document.Template = std::move(templates);
  fs::path file = dir / "sdwan.xml";
  // Written by the library's own encoder, so the documents of these tests keep to the format that
  // the command reads.
  writeFile(file, orvlib::encodeSDWANData(document));
  return file;
}

// ADOMs A and B with members under system/sdwan (mr 4), L laid out the
// legacy way (a 7.0 ADOM reports mr 0); devices FW1..FW3 in each.
Fleet fleet70(bool workspace, json::object sdwan70 = {}) {
  Fleet fleet;
  for (const char* adom : {"A", "B"}) fleet.adom(adom, {{"os_ver", "6.0"}, {"mr", 4}});
  fleet.adom("L", {{"os_ver", "7.0"}, {"mr", 0}});
  for (const char* adom : {"A", "B", "L"}) {
    for (const char* device : {"FW1", "FW2", "FW3"}) fleet.device(adom, deviceRecord(device));
  }
  // Set after the caller's preload has been taken over, so the workspace argument wins over a flag
  // in the preload. The preload is passed by value and the caller's object stays as it was.
  sdwan70["workspace"] = workspace;
  fleet.set("sdwan70", std::move(sdwan70));
  return fleet;
}

// Global options such as -adom and -loglevel have to stand before the command name and the
// command's own options after it, hence the two lists.
RunResult restore(const SimServer& sim, const fs::path& file, Strings options = {},
                  Strings global = {}) {
  Strings args = loginArgs(sim);
  args.insert(args.end(), global.begin(), global.end());
  Strings command = {"workaroundSDWAN70", "-restore", "-file", file.string()};
  command.insert(command.end(), options.begin(), options.end());
  args.insert(args.end(), command.begin(), command.end());
  return runZuvedur(args);
}

// Refers into the given state, which must outlive the result. Tests that pass sim.state() directly
// copy what they need within the same statement.
const json::object& sdwan70(const json::object& state) {
  return state.at("fleet").at("sdwan70").as_object();
}

// Throws when the name is missing, so a test that expected the template fails with its name and
// not on some later access.
const json::object& templateIn(const json::object& state, std::string_view adom,
                               std::string_view name) {
  for (const auto& tmpl : sdwan70(state).at("templates").at(adom).as_array()) {
    if (text(tmpl, "name") == name) return tmpl.as_object();
  }
  throw std::runtime_error("no template " + std::string(name));
}

// Reads the root VDOM only. The round trip has a device mapped in another VDOM and goes through
// the state itself for that one.
json::value valueOf(const json::object& state, std::string_view adom, std::string_view device,
                    std::string_view name) {
  return sdwan70(state).at("values").at(adom).at(device).at("root").at(name);
}

// What a real restore sends first, with or without workspace mode: the unlock of the root ADOM and
// the list of names already declared. A dry run without a plan sends the first of the two only.
constexpr const char* kPrologue[] = {"exec /dvmdb/adom/root/workspace/unlock/",
                                     "get /dvmdb/_meta_fields/vdom"};

// withPrologue({}) is the sequence of a run that is refused right after these two requests.
Strings withPrologue(Strings rest) {
  Strings out(std::begin(kPrologue), std::end(kPrologue));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(SdwanRestore, RealRunWithoutSwitches) {
  // The template is there already with one member: it is filled in place.
  json::object preload = json::parse(R"({"templates":{"A":[{"name":"T","description":"",
      "type":"wanprof","scope member":[],"members":[{"interface":["old"],"seq-num":4}],
      "_next_seq":5}]}})")
                             .as_object();
  SimServer sim(fleet70(false, preload));
  TempDir dir;
  // FW1's entry equals the defaults, FW2's differs on the IPv4 gateway,
  // FW3 has none; both device entries agree on a cost of 9.
  auto file = writeDocument(
      dir, {oneInterface(
               "A", "T",
               mapped({"FW1", "FW2", "FW3"},
                      {defaults(), params("FW1", "192.0.2.1", "2001:db8::1", "0.0.0.0", "::", 9),
                       params("FW2", "198.51.100.1", "2001:db8::1", "0.0.0.0", "::", 9)}))});
  auto run = restore(sim, file, {}, {"-loglevel", "debug"});
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string m = "/pm/config/adom/A/wanprof/T/system/sdwan/members";
  // The template is added although the server has it already. The existing one is then emptied,
  // here of member 4, before the new member goes in. One interface with all addresses as variables
  // needs five names: interface, two gateways and two sources.
  Strings expected = withPrologue({
      "add /pm/wanprof/adom/A",
      "get /dvmdb/adom/A",
      "get " + m + "/",
      "delete " + m + "/4",
      "add /dvmdb/_meta_fields/vdom 1_T wan 1if",
      "add /dvmdb/_meta_fields/vdom 1_T wan 1g4",
      "add /dvmdb/_meta_fields/vdom 1_T wan 1g6",
      "add /dvmdb/_meta_fields/vdom 1_T wan 1s4",
      "add /dvmdb/_meta_fields/vdom 1_T wan 1s6",
  });
  // Each device gets all five values, the default where it has no entry or an equal one; only
  // FW2's IPv4 gateway differs. The order of the values (if, g6, s6, g4, s4) is not that of the
  // declarations, and the comparison holds both fixed.
  for (const auto& [device, port, gateway] :
       {std::tuple{"FW1", "port1", "192.0.2.1"}, std::tuple{"FW2", "port2", "198.51.100.1"},
        std::tuple{"FW3", "port3", "192.0.2.1"}}) {
    const std::string set = std::string("set /dvmdb/adom/A/device/") + device + "/vdom/root ";
    expected.push_back(set + "1_T wan 1if=" + port);
    expected.push_back(set + "1_T wan 1g6=2001:db8::1");
    expected.push_back(set + "1_T wan 1s6=::");
    expected.push_back(set + "1_T wan 1g4=" + gateway);
    expected.push_back(set + "1_T wan 1s4=0.0.0.0");
  }
  // The member goes in once its variables are declared and have values, and the template is
  // assigned to the devices last.
  expected.push_back("add " + m);
  expected.push_back("update /pm/wanprof/adom/A/T FW1/root FW2/root FW3/root");
  EXPECT_EQ(restoreRequests(sim), expected);
  // FW2's own gateway needs the variable 1g4, which the declarations above have already made. It
  // is reused, so the sequence has no second "add" for it.
  EXPECT_NE(run.err.find("Meta field $(1_T wan 1g4) will be reused"), std::string::npos) << run.err;

  auto state = sim.state();
  const auto& tmpl = templateIn(state, "A", "T");
  ASSERT_EQ(tmpl.at("members").as_array().size(), 1u);
  json::object member = tmpl.at("members").as_array()[0].as_object();
  // "_via" tells which layout the member was added under and is not one of the member's settings,
  // so it leaves before the comparison. That comparison is on text and covers the order of the
  // keys too.
  member.erase("_via");
  // The sequence number 5 continues from the preloaded template, whose member 4 was deleted. The
  // cost is 9 because both device entries agree on it, although the defaults carry 5.
  EXPECT_EQ(json::serialize(member),
            R"J({"interface":["$(1_T wan 1if)"],"seq-num":5,"ingress-spillover-threshold":0,)J"
            R"J("spillover-threshold":0,"weight":10,"volume-ratio":1,"gateway":"$(1_T wan 1g4)",)J"
            R"J("cost":9,"status":1,"zone":"wan","gateway6":"$(1_T wan 1g6)","priority":1,)J"
            R"J("source":"$(1_T wan 1s4)","source6":"$(1_T wan 1s6)"})J");
  // One value that comes from a device entry and one from the interface mapping, read back from
  // the simulator and not from the requests.
  EXPECT_EQ(valueOf(state, "A", "FW2", "1_T wan 1g4"), "198.51.100.1");
  EXPECT_EQ(valueOf(state, "A", "FW3", "1_T wan 1if"), "port3");
}

TEST(SdwanRestore, NoDefaultMeta) {
  struct Case {
    const char* what;
    SDWANTemplateInterface iface;
    Strings fill;  // after the member deletion listing
    // The member as the simulator holds it after the run, in serialized form.
    std::string member;
  };
  const std::string m = "/pm/config/adom/A/wanprof/T/system/sdwan/members";
  const std::string fw1 = "set /dvmdb/adom/A/device/FW1/vdom/root ";
  const std::string fw2 = "set /dvmdb/adom/A/device/FW2/vdom/root ";
  const Case cases[] = {
      {"two entries: the device's addresses go into the member, FW2 is not visited",
       mapped({"FW1", "FW2"}, {defaults(), params("FW1", "10.1.1.1", "2001:db8::11", "10.1.1.2",
                                                  "2001:db8::12", 9)}),
       {"add /dvmdb/_meta_fields/vdom 1_T wan 1if", fw1 + "1_T wan 1if=port1", "add " + m,
        "update /pm/wanprof/adom/A/T FW1/root"},
       R"J({"interface":["$(1_T wan 1if)"],"seq-num":1,"ingress-spillover-threshold":0,)J"
       R"J("spillover-threshold":0,"weight":10,"volume-ratio":1,"gateway":"10.1.1.1","cost":5,)J"
       R"J("status":1,"zone":"wan","gateway6":"2001:db8::11","priority":1,"source":"10.1.1.2",)J"
       R"J("source6":"2001:db8::12"})J"},
      {"three entries agreeing on the gateways only",
       mapped({"FW1", "FW2", "FW3"},
              {defaults(), params("FW1", "198.51.100.1", "2001:db8::1", "10.0.1.1", "2001:db8::a"),
               params("FW2", "198.51.100.1", "2001:db8::1", "10.0.2.1", "2001:db8::b")}),
       {"add /dvmdb/_meta_fields/vdom 1_T wan 1if", "add /dvmdb/_meta_fields/vdom 1_T wan 1s4",
        "add /dvmdb/_meta_fields/vdom 1_T wan 1s6", fw1 + "1_T wan 1if=port1",
        fw1 + "1_T wan 1s6=2001:db8::a",
        // A device value that differs from the default gets its variable,
        // although the member keeps the literal default.
        "add /dvmdb/_meta_fields/vdom 1_T wan 1g4", fw1 + "1_T wan 1g4=198.51.100.1",
        fw1 + "1_T wan 1s4=10.0.1.1", fw2 + "1_T wan 1if=port2", fw2 + "1_T wan 1s6=2001:db8::b",
        fw2 + "1_T wan 1g4=198.51.100.1", fw2 + "1_T wan 1s4=10.0.2.1",
        "set /dvmdb/adom/A/device/FW3/vdom/root 1_T wan 1if=port3", "add " + m,
        "update /pm/wanprof/adom/A/T FW1/root FW2/root FW3/root"},
       R"J({"interface":["$(1_T wan 1if)"],"seq-num":1,"ingress-spillover-threshold":0,)J"
       R"J("spillover-threshold":0,"weight":10,"volume-ratio":1,"gateway":"192.0.2.1","cost":5,)J"
       R"J("status":1,"zone":"wan","gateway6":"2001:db8::1","priority":1,)J"
       R"J("source":"$(1_T wan 1s4)","source6":"$(1_T wan 1s6)"})J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new simulator for each case: declared names and the numbering of members would otherwise
    // carry over, and both cases expect sequence number 1.
    SimServer sim(fleet70(false));
    TempDir dir;
    auto file = writeDocument(dir, {oneInterface("A", "T", c.iface)});
    auto run = restore(sim, file, {"-no-default-meta"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Default values will not be restored for template T"),
              std::string::npos);
    // The template is new here, so the listing finds no members and no deletion follows it.
    Strings expected =
        withPrologue({"add /pm/wanprof/adom/A", "get /dvmdb/adom/A", "get " + m + "/"});
    expected.insert(expected.end(), c.fill.begin(), c.fill.end());
    EXPECT_EQ(restoreRequests(sim), expected);
    json::object member = templateIn(sim.state(), "A", "T").at("members").as_array()[0].as_object();
    member.erase("_via");
    EXPECT_EQ(json::serialize(member), c.member);
  }
}

TEST(SdwanRestore, NoIpv6) {
  SimServer sim(fleet70(false));
  TempDir dir;
  auto file = writeDocument(
      dir,
      {oneInterface("A", "T",
                    mapped({"FW1", "FW2"}, {defaults(), params("FW1", "192.0.2.1", "2001:db8::11",
                                                               "0.0.0.0", "2001:db8::12", 9)}))});
  auto run = restore(sim, file, {"-no-ipv6"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string m = "/pm/config/adom/A/wanprof/T/system/sdwan/members";
  const std::string fw1 = "set /dvmdb/adom/A/device/FW1/vdom/root ";
  const std::string fw2 = "set /dvmdb/adom/A/device/FW2/vdom/root ";
  // Three variables in place of five: nothing is declared or set for 1g6 and 1s6. FW1's IPv4
  // addresses equal the defaults, so both devices receive the same ones.
  EXPECT_EQ(
      restoreRequests(sim),
      withPrologue(
          {"add /pm/wanprof/adom/A", "get /dvmdb/adom/A", "get " + m + "/",
           "add /dvmdb/_meta_fields/vdom 1_T wan 1if", "add /dvmdb/_meta_fields/vdom 1_T wan 1g4",
           "add /dvmdb/_meta_fields/vdom 1_T wan 1s4", fw1 + "1_T wan 1if=port1",
           fw1 + "1_T wan 1g4=192.0.2.1", fw1 + "1_T wan 1s4=0.0.0.0", fw2 + "1_T wan 1if=port2",
           fw2 + "1_T wan 1g4=192.0.2.1", fw2 + "1_T wan 1s4=0.0.0.0", "add " + m,
           "update /pm/wanprof/adom/A/T FW1/root FW2/root"}));
  json::object member = templateIn(sim.state(), "A", "T").at("members").as_array()[0].as_object();
  // The IPv6 addresses still reach the server, as literals in the member. They come from FW1's
  // entry and not from the defaults, which have 2001:db8::1 and "::".
  EXPECT_EQ(member.at("gateway6"), "2001:db8::11");
  EXPECT_EQ(member.at("source6"), "2001:db8::12");
  EXPECT_EQ(member.at("cost"), 5);  // the cost rule is not applied with -no-ipv6
  EXPECT_NE(run.err.find("IPv6 will not be restored for template T"), std::string::npos);
}

TEST(SdwanRestore, DryRunOnlyQueriesTheAdom) {
  // Known names on the server do not count in a dry run: it does not list them.
  json::object preload = json::parse(R"({"metafields":[{"name":"1_T wan 1if"}]})").as_object();
  // Workspace mode is on, and still no lock or commit may appear in the requests below.
  SimServer sim(fleet70(true, preload));
  TempDir dir;
  // A's interface is mapped on two devices, which does not raise the count: five variables are
  // declared per interface, however many devices get a value.
  auto file = writeDocument(dir, {oneInterface("A", "T", mapped({"FW1", "FW2"}, {defaults()})),
                                  simpleTemplate("B", "T")});
  auto run = restore(sim, file, {"-dry-run"});
  ASSERT_EQ(run.status, 0) << run.err;
  // One ADOM query per template is all that is read, as the layout decides the names that are
  // counted.
  EXPECT_EQ(restoreRequests(sim), (Strings{"exec /dvmdb/adom/root/workspace/unlock/",
                                           "get /dvmdb/adom/A", "get /dvmdb/adom/B"}));
  // The second template of the same name shares the first one's names.
  EXPECT_NE(run.err.find("[A] Maximum counted calls to create metaFields for template T:\t5"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("[B] Maximum counted calls to create metaFields for template T:\t0"),
            std::string::npos);
  // The total is the sum over the templates, 5 + 0.
  EXPECT_NE(run.err.find("Maximum number of generated metafields 5"), std::string::npos);
  EXPECT_NE(run.err.find("This is a dry run used just to count the number of call to the API for "
                         "metafield creation"),
            std::string::npos);
}

TEST(SdwanRestore, WorkspaceLocksCommitsAndUnlocksInReverse) {
  SimServer sim(fleet70(true));
  TempDir dir;
  auto file = writeDocument(dir, {simpleTemplate("A", "T1"), simpleTemplate("B", "T2")});
  auto run = restore(sim, file);
  ASSERT_EQ(run.status, 0) << run.err;
  // Each ADOM commits twice: after the template is created, so that the fill works on a committed
  // template, and after the assignment. A stays locked while B is restored, and the unlocks come
  // together at the end, the last lock first.
  EXPECT_EQ(
      templateSteps(sim),
      (Strings{"exec /dvmdb/adom/root/workspace/unlock/", "exec /dvmdb/adom/A/workspace/lock/",
               "add /pm/wanprof/adom/A", "exec /dvmdb/adom/A/workspace/commit/",
               "get /dvmdb/adom/A", "update /pm/wanprof/adom/A/T1",
               "exec /dvmdb/adom/A/workspace/commit/", "exec /dvmdb/adom/B/workspace/lock/",
               "add /pm/wanprof/adom/B", "exec /dvmdb/adom/B/workspace/commit/",
               "get /dvmdb/adom/B", "update /pm/wanprof/adom/B/T2",
               "exec /dvmdb/adom/B/workspace/commit/", "exec /dvmdb/adom/B/workspace/unlock/",
               "exec /dvmdb/adom/A/workspace/unlock/"}));
  auto locks = sdwan70(sim.state()).at("locks").as_object();
  for (const char* adom : {"A", "B"}) {
    // Depth counts the locks that are still open. Zero means each lock was paired with an unlock.
    EXPECT_EQ(locks.at(adom).at("depth"), 0) << adom;
    EXPECT_EQ(locks.at(adom).at("commits"), 2) << adom;
    EXPECT_EQ(locks.at(adom).at("pending"), 0) << adom;  // everything written was committed
  }
}

TEST(SdwanRestore, TemplateNotInFileLocksEverySelectedTemplate) {
  SimServer sim(fleet70(true));
  TempDir dir;
  auto file = writeDocument(
      dir, {simpleTemplate("A", "T1"), simpleTemplate("A", "T2"), simpleTemplate("B", "T3")});
  // The ADOM filter leaves T1 and T2, and the template filter matches neither of them.
  auto run = restore(sim, file, {"-template", "X"}, {"-adom", "A"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Restore fails with: template X not found in file " + file.string()),
            std::string::npos)
      << run.err;
  // A is locked once for T1 and once for T2, so it needs two unlocks. B does not appear, as the
  // ADOM filter has left T3 out. No template is created before the missing name is reported.
  EXPECT_EQ(
      templateSteps(sim),
      (Strings{"exec /dvmdb/adom/root/workspace/unlock/", "exec /dvmdb/adom/A/workspace/lock/",
               "exec /dvmdb/adom/A/workspace/lock/", "exec /dvmdb/adom/A/workspace/unlock/",
               "exec /dvmdb/adom/A/workspace/unlock/"}));
}

TEST(SdwanRestore, FillErrorStopsTheRunAndUnlocks) {
  Fleet fleet = fleet70(true);
  // The fault is tied to the URL of T2's members. T1 goes through first and shows what a run
  // leaves behind when it stops halfway.
  fleet.fault({{"method", "add"},
               {"url", "/pm/config/adom/A/wanprof/T2/system/sdwan/members"},
               {"code", -4},
               {"message", "zone does not exist"}});
  SimServer sim(fleet);
  TempDir dir;
  auto file = writeDocument(
      dir, {simpleTemplate("A", "T1"), simpleTemplate("A", "T2"), simpleTemplate("A", "T3")});
  auto run = restore(sim, file);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Impossible to add interface member"), std::string::npos);
  EXPECT_NE(run.err.find("Restore fails with: impossible to fill SDWAN template T2: impossible to "
                         "add member interface: zone does not exist "),
            std::string::npos)
      << run.err;
  // T2 takes a second lock on A. Its creation is committed, then the fill fails, so neither
  // assignment nor second commit follows. Both locks are still released.
  EXPECT_EQ(
      templateSteps(sim),
      (Strings{"exec /dvmdb/adom/root/workspace/unlock/", "exec /dvmdb/adom/A/workspace/lock/",
               "add /pm/wanprof/adom/A", "exec /dvmdb/adom/A/workspace/commit/",
               "get /dvmdb/adom/A", "update /pm/wanprof/adom/A/T1",
               "exec /dvmdb/adom/A/workspace/commit/", "exec /dvmdb/adom/A/workspace/lock/",
               "add /pm/wanprof/adom/A", "exec /dvmdb/adom/A/workspace/commit/",
               "get /dvmdb/adom/A", "exec /dvmdb/adom/A/workspace/unlock/",
               "exec /dvmdb/adom/A/workspace/unlock/"}));
  auto state = sim.state();
  EXPECT_EQ(templateIn(state, "A", "T1").at("members").as_array().size(), 1u);
  // T2 remains as an empty template, because its creation was committed before the member was
  // refused. T1 keeps its member.
  EXPECT_EQ(templateIn(state, "A", "T2").at("members").as_array().size(), 0u);
  EXPECT_EQ(sdwan70(state).at("templates").at("A").as_array().size(), 2u);  // no T3
}

// The server takes the member addition and drops the kept-alive connection
// before answering: the addition is not sent again, the run fails with the
// send error and still unlocks the workspace.
TEST(SdwanRestore, WriteDroppedAfterArrivalIsSentOnce) {
  const std::string members = "/pm/config/adom/A/wanprof/T2/system/sdwan/members";
  Fleet fleet = fleet70(true);
  // With "apply" the simulator carries out the addition before it closes the connection, and
  // "times" limits this to one request. A second attempt would therefore succeed and leave T2 with
  // two members.
  fleet.fault(
      {{"method", "add"}, {"url", members}, {"action", "close"}, {"apply", true}, {"times", 1}});
  SimServer sim(fleet);
  TempDir dir;
  auto file = writeDocument(
      dir, {simpleTemplate("A", "T1"), simpleTemplate("A", "T2"), simpleTemplate("A", "T3")});
  auto run = restore(sim, file);

  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Restore fails with: impossible to fill SDWAN template T2: "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("the connection to " + sim.target() +
                         " closed after the request was sent; it is not sent again, as the "
                         "server may have carried it out"),
            std::string::npos)
      << run.err;
  // Counts arrivals at the server, so a silent repeat by the HTTP layer would show up here as
  // well.
  EXPECT_EQ(sim.requests(members).size(), 1u);
  auto state = sim.state();
  EXPECT_EQ(templateIn(state, "A", "T2").at("members").as_array().size(), 1u);  // it took effect
  // Unlock and logout are sent after the connection was lost, so the run must be able to go on
  // over a new one.
  EXPECT_EQ(sdwan70(state).at("locks").at("A").at("depth"), 0);
  EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
  EXPECT_TRUE(sim.sessions().empty());
}

TEST(SdwanRestore, LegacyAdomSharesNamesAcrossZones) {
  SimServer sim(fleet70(false));
  TempDir dir;
  SDWANTemplate tmpl = simpleTemplate("L", "T");
  // FW2 is the first device of its own mapped() call, so it gets port1 just like FW1 in the other
  // zone.
  tmpl.Zone.push_back({"z2", {mapped({"FW2"}, {defaults()})}});
  auto file = writeDocument(dir, {tmpl});
  auto run = restore(sim, file);
  ASSERT_EQ(run.status, 0) << run.err;
  Strings declared;
  for (const auto& line : restoreRequests(sim)) {
    // "add /dvmdb/_meta_fields/vdom " is 29 characters long, and what follows is the declared
    // name.
    if (line.starts_with("add /dvmdb/_meta_fields/vdom")) declared.push_back(line.substr(29));
  }
  // In the legacy layout "virtual-wan-link" takes the place of the zone in the name. Both
  // interfaces are the first of their zones, so they arrive at the same five names, which are
  // declared once.
  EXPECT_EQ(declared, (Strings{"1_T virtual-wan-link 1if", "1_T virtual-wan-link 1g4",
                               "1_T virtual-wan-link 1g6", "1_T virtual-wan-link 1s4",
                               "1_T virtual-wan-link 1s6"}));
  auto state = sim.state();
  const auto& members = templateIn(state, "L", "T").at("members").as_array();
  ASSERT_EQ(members.size(), 2u);
  // Both zones end up in one flat list, so a member carries no zone, and both refer to the same
  // interface variable.
  for (const auto& member : members) {
    EXPECT_FALSE(member.as_object().contains("zone"));
    EXPECT_EQ(member.at("_via"), "virtual-wan-link");
    EXPECT_EQ(member.at("interface").as_array()[0], "$(1_T virtual-wan-link 1if)");
  }
  // The shared variable still has a value per device, so FW1 and FW2 each resolve it to a port of
  // their own.
  EXPECT_EQ(valueOf(state, "L", "FW1", "1_T virtual-wan-link 1if"), "port1");
  EXPECT_EQ(valueOf(state, "L", "FW2", "1_T virtual-wan-link 1if"), "port1");
}

TEST(SdwanRestore, Refusals) {
  struct Case {
    const char* what;
    Strings options;
    // False sends the run to a path where no file was written.
    bool validFile;
    std::string message;
    // Tells how far the run gets. Conflicting switches are refused after the two opening requests,
    // a file that cannot be opened before either of them.
    bool listsMetafields;
  };
  TempDir dir;
  const fs::path missing = dir / "missing.xml";
  const Case cases[] = {
      {"both switches",
       {"-no-default-meta", "-no-ipv6"},
       true,
       "Restore fails with: please use either -no-default-meta or -no-ipv6 but not both",
       true},
      {"no such file",
       {},
       false,
       "Restore fails with: error opening the XML conf file: open " + missing.string() +
           ": no such file or directory",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimServer sim(fleet70(true));
    auto file = c.validFile ? writeDocument(dir, {simpleTemplate("A", "T")}) : missing;
    auto run = restore(sim, file, c.options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Login and logout are filtered out, so an empty list means that the restore itself asked
    // nothing of the server.
    EXPECT_EQ(restoreRequests(sim), c.listsMetafields ? withPrologue({}) : Strings{});
  }
  SimServer sim(fleet70(false));
  // Well-formed XML with the wrong root element: the file opens, and the refusal comes from
  // decoding it.
  writeFile(dir / "other.xml", "<other></other>");
  auto run = restore(sim, dir / "other.xml");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Restore fails with: error unmarshaling file: expected element type "
                         "<sdwandata> but have <other>"),
            std::string::npos)
      << run.err;
}

// A server below 7.0 gets nothing: not the workspace probe, not a read of
// the restore's own, whatever the switches; the session is closed.
TEST(SdwanRestore, OlderServerIsRefusedBeforeAnyRequest) {
  Fleet fleet = fleet70(true);
  // The version is changed before the simulator is built from the fleet, since the refusal rests
  // on what the server reports about itself.
  auto& server = fleet.value()["server"].as_object();
  server["Major"] = 6;
  server["Minor"] = 4;
  SimServer sim(fleet);
  TempDir dir;
  auto file = writeDocument(dir, {simpleTemplate("A", "T")});
  // All the ways into the restore code are covered, including those that would write nothing to
  // the server.
  const Strings runs[] = {{"-restore"},
                          {"-restore", "-dry-run"},
                          {"-restore", "-plan", (dir / "plan.txt").string()},
                          {"-verify"}};
  for (const auto& options : runs) {
    SCOPED_TRACE(options.back());
    // One simulator serves the four runs. Without this the counts of one status query and one
    // logout would add up over the runs.
    sim.clearRequests();
    Strings args = withLogin(sim, {"workaroundSDWAN70", "-file", file.string()});
    args.insert(args.end(), options.begin(), options.end());
    auto run = runZuvedur(args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("] Cannot restore to this server: its version is 6.4.12 and the "
                           "restore needs 7.0 or later"),
              std::string::npos)
        << run.err;
    // restoreRequests leaves out the status query and the logout, so these two are counted on
    // their own below.
    EXPECT_EQ(restoreRequests(sim), Strings{});
    EXPECT_EQ(sim.requests("/sys/status").size(), 1u);
    EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  // The refusal also comes before the plan is written, so no file describes a restore that cannot
  // take place.
  EXPECT_FALSE(fs::exists(dir / "plan.txt"));
}

// A refused commit stops the restore there and a refused unlock does not
// keep the other ADOMs locked: one ERROR each, status 1.
TEST(SdwanRestore, RefusedCommitOrUnlockFailsTheRun) {
  struct Case {
    const char* action;
    Strings steps;
  };
  // A refused commit right after the creation of T1 ends the run: no fill, and B is not touched. A
  // refused unlock of B comes when both templates are done, and the unlock of A must still follow.
  const Case cases[] = {
      {"commit",
       {"exec /dvmdb/adom/root/workspace/unlock/", "exec /dvmdb/adom/A/workspace/lock/",
        "add /pm/wanprof/adom/A", "exec /dvmdb/adom/A/workspace/commit/",
        "exec /dvmdb/adom/A/workspace/unlock/"}},
      {"unlock",
       {"exec /dvmdb/adom/root/workspace/unlock/", "exec /dvmdb/adom/A/workspace/lock/",
        "add /pm/wanprof/adom/A", "exec /dvmdb/adom/A/workspace/commit/", "get /dvmdb/adom/A",
        "update /pm/wanprof/adom/A/T1", "exec /dvmdb/adom/A/workspace/commit/",
        "exec /dvmdb/adom/B/workspace/lock/", "add /pm/wanprof/adom/B",
        "exec /dvmdb/adom/B/workspace/commit/", "get /dvmdb/adom/B", "update /pm/wanprof/adom/B/T2",
        "exec /dvmdb/adom/B/workspace/commit/", "exec /dvmdb/adom/B/workspace/unlock/",
        "exec /dvmdb/adom/A/workspace/unlock/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // The commit fails on A, the first ADOM, to show that B is not started. The unlock fails on B,
    // which is released first, to show that A is released all the same.
    const std::string adom = std::string(c.action) == "commit" ? "A" : "B";
    Fleet fleet = fleet70(true);
    fleet.fault({{"method", "exec"},
                 {"url", "/dvmdb/adom/" + adom + "/workspace/" + c.action + "/"},
                 {"code", -6},
                 {"message", "workspace busy"}});
    SimServer sim(fleet);
    TempDir dir;
    auto file = writeDocument(dir, {simpleTemplate("A", "T1"), simpleTemplate("B", "T2")});
    auto run = restore(sim, file);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string line =
        "] cannot " + std::string(c.action) + " adom " + adom + ": workspace busy (code -6)";
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
    // The first and the last occurrence are at the same place, so the message is printed exactly
    // once.
    EXPECT_EQ(run.err.find(line), run.err.rfind(line));
    // These failures have an error line of their own and must not be reported a second time under
    // the general one.
    EXPECT_EQ(run.err.find("Restore fails with"), std::string::npos) << run.err;
    EXPECT_EQ(templateSteps(sim), c.steps);
    auto locks = sdwan70(sim.state()).at("locks").as_object();
    // A must be free in both cases. B is not checked, because its unlock is the request that one
    // of the cases refuses.
    EXPECT_EQ(locks.at("A").at("depth"), 0);
    EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
  }
}

// An ADOM locked by another session (a run killed with its lock held): the
// restore stops before writing there, says why and what to do, and releases
// only the locks it took.
TEST(SdwanRestore, AdomLockedByAnotherSessionIsNamed) {
  json::object locks{{"B", json::object{{"owner", "a-killed-run"}, {"depth", 1}}}};
  // The foreign lock is there before the run begins. A stands first in the document and is
  // restored before the run meets it.
  SimServer sim(fleet70(true, {{"locks", locks}}));
  TempDir dir;
  auto file = writeDocument(dir, {simpleTemplate("A", "T1"), simpleTemplate("B", "T2")});
  auto run = restore(sim, file);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("cannot lock adom B: Workspace is locked by another user (code -20): "
                         "ADOM B is locked by another session"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("the lock goes when that session ends or an administrator unlocks it; "
                         "a rerun with -session"),
            std::string::npos)
      << run.err;
  const Strings steps = templateSteps(sim);
  // back() on an empty list would be undefined, hence the ASSERT.
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "exec /dvmdb/adom/A/workspace/unlock/");
  // No template is created in B, and no unlock is sent there, as that lock belongs to the other
  // session.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "add /pm/wanprof/adom/B"), 0);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "exec /dvmdb/adom/B/workspace/unlock/"), 0);
  auto held = sdwan70(sim.state()).at("locks").as_object();
  // The other session is still the owner afterwards, while the run's own lock on A is gone.
  EXPECT_EQ(held.at("B").at("owner"), "a-killed-run");
  EXPECT_EQ(held.at("A").at("depth"), 0);
}

// Collects the 6.4 demo fleet, restores the document into a 7.0 simulator,
// and checks that the 7.0 server holds what the 6.4 configuration meant.
TEST(SdwanRestore, RoundTripFrom64To70) {
  SimServer source(json::parse(readFile(kSource / "demo/fleet-sdwan64.json")).as_object());
  // Two separate simulators, with the XML file as the only link between them.
  SimServer target(json::parse(readFile(kSource / "demo/fleet-sdwan70.json")).as_object());
  TempDir dir;
  const fs::path file = dir / "sdwan.xml";
  auto collect =
      runZuvedur(withLogin(source, {"workaroundSDWAN70", "-collect", "-file", file.string()}));
  ASSERT_EQ(collect.status, 0) << collect.err;
  auto run =
      runZuvedur(withLogin(target, {"workaroundSDWAN70", "-restore", "-file", file.string()}));
  ASSERT_EQ(run.status, 0) << run.err;

  auto state = target.state();
  const auto& section = sdwan70(state);

  // hq-sdwan (ADOM branch, members under system/sdwan): the static port1,
  // the mapped wan1 and lte0 of zone underlay, vpn0 of zone overlay, and
  // the member whose normalized object the 6.4 server did not have.
  const auto& hq = templateIn(state, "branch", "hq-sdwan");
  Strings interfaces, zones;
  for (const auto& member : hq.at("members").as_array()) {
    interfaces.emplace_back(member.at("interface").as_array()[0].as_string());
    zones.push_back(text(member, "zone"));
    EXPECT_EQ(member.at("_via"), "sdwan");
  }
  // The number in a name is the place among all interfaces of the zone. The static port1 takes
  // place 1 of underlay without needing a variable, so wan1 is 2 and lte0 is 3. Overlay starts
  // again at 1.
  EXPECT_EQ(interfaces,
            (Strings{"port1", "$(1_hq-sdwan underlay 2if)", "$(1_hq-sdwan underlay 3if)",
                     "$(1_hq-sdwan overlay 1if)", "ghost-member"}));
  EXPECT_EQ(zones, (Strings{"underlay", "underlay", "underlay", "overlay", "overlay"}));
  const auto& wan1 = hq.at("members").as_array()[1];
  EXPECT_EQ(wan1.at("weight"), 10);
  EXPECT_EQ(wan1.at("status"), 1);
  EXPECT_EQ(wan1.at("gateway"), "$(1_hq-sdwan underlay 2g4)");
  EXPECT_EQ(hq.at("members").as_array()[3].at("status"), 0);  // vpn0 was disabled

  // Every profile member gets the template, once per mapped interface.
  std::set<std::string> scope;
  for (const auto& entry : hq.at("scope member").as_array()) {
    scope.insert(text(entry, "name") + "/" + text(entry, "vdom"));
  }
  // The set drops repeated entries, so this checks which devices are assigned, and the size below
  // checks how often.
  EXPECT_EQ(scope, (std::set<std::string>{"FW1/root", "FW2/root", "FW3/cust1", "FW4/root"}));
  // Three mapped interfaces (wan1, lte0 and vpn0) times four profile members make 12.
  EXPECT_EQ(hq.at("scope member").as_array().size(), 12u);

  // Each device's physical interface and addresses, with FW2's own gateway.
  EXPECT_EQ(valueOf(state, "branch", "FW1", "1_hq-sdwan underlay 2if"), "port9");
  EXPECT_EQ(valueOf(state, "branch", "FW2", "1_hq-sdwan underlay 2if"), "wan");
  EXPECT_EQ(valueOf(state, "branch", "FW4", "1_hq-sdwan underlay 2if"), "port1");
  EXPECT_EQ(valueOf(state, "branch", "FW2", "1_hq-sdwan underlay 2g4"), "198.51.100.1");
  // FW1 shows the default gateway, in contrast to FW2's own address above.
  EXPECT_EQ(valueOf(state, "branch", "FW1", "1_hq-sdwan underlay 2g4"), "192.0.2.1");
  // FW3 is mapped in VDOM cust1, so valueOf, which reads root, cannot be used.
  EXPECT_EQ(section.at("values").at("branch").at("FW3").at("cust1").at("1_hq-sdwan underlay 2if"),
            "port1");

  // The 6.2 ADOM's template, laid out the legacy way.
  const auto& old = templateIn(state, "legacy62", "old-sdwan");
  ASSERT_EQ(old.at("members").as_array().size(), 2u);
  for (const auto& member : old.at("members").as_array()) {
    EXPECT_EQ(member.at("_via"), "virtual-wan-link");
    EXPECT_FALSE(member.as_object().contains("zone"));
  }
  // In the flat layout too the number is the place in the list: the mapped interface is the second
  // member and therefore gets "2if".
  EXPECT_EQ(valueOf(state, "legacy62", "FW5", "1_old-sdwan virtual-wan-link 2if"), "port3");

  // Every declared variable is on the server once, beside the one it had.
  std::set<std::string> names;
  for (const auto& metafield : section.at("metafields").as_array()) {
    // insert() reports false for a name it already holds, so a variable declared twice fails here
    // with its name.
    EXPECT_TRUE(names.insert(text(metafield, "name")).second) << text(metafield, "name");
  }
  // One name was there before, site_id. hq-sdwan adds 3 mapped interfaces times 5 variables, and
  // old-sdwan adds 5 for its one mapped interface.
  EXPECT_EQ(names.size(), 1u + 15u + 5u);
  EXPECT_TRUE(names.contains("site_id"));
  // A template without members is restored as well, and it adds nothing to the count of names
  // above.
  EXPECT_TRUE(templateIn(state, "branch", "lab-sdwan").at("members").as_array().empty());
}

}  // namespace
}  // namespace e2e
