// listDevices against orvane-sim: the table on standard output byte for byte,
// the ADOM selection, HA members, failures, and the workbook read back with
// openpyxl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "harness.hpp"

namespace e2e {
namespace {

// Returns its argument unchanged. The parameter type turns the braced pairs at each call into a
// JSON object, so the device lists below stay readable.
json::object record(json::object members) { return members; }

// Wraps each name in an object of its own, in the order given: vdoms({"root", "dmz"}) gives
// [{"name":"root"},{"name":"dmz"}]. The order matters because the workbook and JSON checks expect
// the names joined in this order.
json::array vdoms(std::initializer_list<std::string_view> names) {
  json::array list;
  for (auto name : names) list.push_back(json::object{{"name", name}});
  return list;
}

// Exercises every column rule: versions with and without patch, VDOM flags as
// a list and as one text, an HA cluster, a standalone device with a member
// list, malformed members, code points wider than one byte, a refused
// product and entries that are not objects.
Fleet inventoryFleet() {
  Fleet fleet;
  // The order is relied on further down: beta has to stay at index 3 of the "adoms" array, and the
  // tables expect alpha's lines before beta's. "empty" has no devices at all, and "fos-only"
  // replaces the default "vos" product so that the ADOM filter drops it.
  fleet.adom("alpha").adom("empty").adom("fos-only", {{"restricted_prds", "fos"}}).adom("beta");
  // The version combines the major number of os_ver with mr and patch: "7.0", 2 and 5 are shown as
  // 7.2.5. The device has a VDOM, but with no "vdom_enabled" flag the column still says disabled.
  fleet.device("alpha", record({{"name", "FW1"},
                                {"platform_str", "VX-60F"},
                                {"sn", "VX60F0000000001"},
                                {"ip", "10.0.0.1"},
                                {"os_ver", "7.0"},
                                {"mr", 2},
                                {"patch", 5},
                                {"build", 1234},
                                {"ha_group_name", ""},
                                {"conn_status", "up"},
                                {"flags", json::array{}},
                                {"vdom", vdoms({"root"})}}));
  // A negative patch leaves the third part of the version out, so this one is 7.2. Here flags is
  // one text instead of a list, and it still enables VDOMs: three names give enabled(3).
  fleet.device("alpha", record({{"name", "FW-vdoms"},
                                {"platform_str", "VX-200F"},
                                {"sn", "VX200F000000002"},
                                {"ip", "10.0.0.2"},
                                {"os_ver", "7.0"},
                                {"mr", 2},
                                {"patch", -1},
                                {"build", 2000},
                                {"ha_group_name", ""},
                                {"conn_status", "down"},
                                {"flags", "vdom_enabled"},
                                {"vdom", vdoms({"root", "dmz", "guest"})}}));
  // One record that must become three lines. The group name makes the device itself the master,
  // and two list entries with the exact role "slave" add a line each. The "master" entry, the text
  // "junk" and the upper-case "SLAVE" add none. Patch 0 is shown, as 7.4.0, unlike the -1 above,
  // and "vdom_enabled" counts although it is not the first flag.
  fleet.device("alpha",
               record({{"name", "FW-HA-cluster-primary"},
                       {"platform_str", "VX-600F"},
                       {"sn", "VX600F000000003"},
                       {"ip", "10.0.0.3"},
                       {"os_ver", "7.4"},
                       {"mr", 4},
                       {"patch", 0},
                       {"build", 2571},
                       {"ha_group_name", "cluster1"},
                       {"conn_status", "up"},
                       {"flags", json::array{"other", "vdom_enabled"}},
                       {"vdom", vdoms({"root", "mgmt"})},
                       {"ha_slave",
                        json::array{json::object{{"role", "master"}, {"sn", "VX600F000000003"}},
                                    json::object{{"role", "slave"}, {"sn", "VX600F00000000B"}},
                                    "junk", json::object{{"role", "SLAVE"}, {"sn", "not-a-slave"}},
                                    json::object{{"role", "slave"}, {"sn", "VX600F00000000C"}}}}}));
  // The empty group name decides: the role is standalone and the listed member X gets no line of
  // its own. Neither flags nor vdom is present here, which reads as disabled.
  fleet.device("alpha",
               record({{"name", "FW-alone"},
                       {"platform_str", "VX-40F"},
                       {"sn", "VX40F0000000004"},
                       {"ip", "10.0.0.4"},
                       {"os_ver", "6.4"},
                       {"mr", 4},
                       {"patch", 15},
                       {"build", 1996},
                       {"ha_group_name", ""},
                       {"conn_status", "up"},
                       {"ha_slave", json::array{json::object{{"role", "slave"}, {"sn", "X"}}}}}));
  // Wrong types everywhere: empty cells, never a failure.
  fleet.device("alpha", record({{"name", 42},
                                {"sn", "VX-odd"},
                                {"os_ver", "7.0"},
                                {"mr", 0},
                                {"patch", "x"},
                                {"build", "b-17"},
                                {"conn_status", nullptr},
                                {"flags", json::object{{"a", 1}}},
                                {"ha_slave", "not-a-list"}}));
  // Must not turn up in any listing, since its ADOM does not pass the "vos" filter.
  fleet.device("fos-only", record({{"name", "FGT-hidden"}, {"sn", "FGT0000000000001"}}));
  // The fractional build separates the outputs: the table shows 7.6 as 8, while the workbook keeps
  // 7.6. The state UNKNOWN is what makes the workbook say "no" under Authorized.
  fleet.device("beta", record({{"name", "Z\u00fcrich-Ost"},
                               {"platform_str", "V\u00e9-\u00fc"},
                               {"sn", "VX90G0000000006"},
                               {"ip", "192.0.2.6"},
                               {"os_ver", "7.0"},
                               {"mr", 0},
                               {"patch", 3},
                               {"build", 7.6},
                               {"ha_group_name", ""},
                               {"conn_status", "UNKNOWN"}}));
  // A placeholder: Fleet::device accepts objects only, so the entry is added as one and
  // overwritten with a text two lines below.
  fleet.device("beta", record({{"name", "ignored"}}));
  // Index 3 is beta, from the order of the adom calls above. Together with the number pushed next,
  // beta ends up with one real device and two entries that a listing has to skip.
  auto& beta = fleet.value()["adoms"].as_array()[3].as_object()["devices"].as_array();
  beta.back() = "not a device";
  beta.push_back(17);
  return fleet;
}

// Tabs fill each column up to the next multiple of eight after its longest cell. With no device
// lines the header cells are the longest, so one tab each is enough; a long device name adds tabs
// to the header too, as in kFullTable.
constexpr const char* kHeaderLine =
    "Device name\tPlatform\tSN\tIP\tADOM\tVersion\tBuild\tHA Name\tHA Role\tConnection\tVDOMs\n";

// One table line per source line, tabs and all.
// clang-format off
const std::string kFullTable =
    "Device name\t\tPlatform\tSN\t\tIP\t\tADOM\tVersion\tBuild\tHA Name\t\tHA Role\t\tConnection\tVDOMs\n"
    "FW1\t\t\tVX-60F\t\tVX60F0000000001\t10.0.0.1\talpha\t7.2.5\t1234\t\t\tstandalone\tup\t\tdisabled\n"
    "FW-vdoms\t\tVX-200F\t\tVX200F000000002\t10.0.0.2\talpha\t7.2\t2000\t\t\tstandalone\tdown\t\tenabled(3)\n"
    "FW-HA-cluster-primary\tVX-600F\t\tVX600F000000003\t10.0.0.3\talpha\t7.4.0\t2571\tcluster1\tmaster\t\tup\t\tenabled(2)\n"
    "FW-HA-cluster-primary\tVX-600F\t\tVX600F00000000B\t10.0.0.3\talpha\t7.4.0\t2571\tcluster1\tslave\t\tup\t\tenabled(2)\n"
    "FW-HA-cluster-primary\tVX-600F\t\tVX600F00000000C\t10.0.0.3\talpha\t7.4.0\t2571\tcluster1\tslave\t\tup\t\tenabled(2)\n"
    "FW-alone\t\tVX-40F\t\tVX40F0000000004\t10.0.0.4\talpha\t6.4.15\t1996\t\t\tstandalone\tup\t\tdisabled\n"
    "\t\t\t\t\tVX-odd\t\t\t\talpha\t7.0\tb-17\t\t\tmaster\t\t\t\tdisabled\n"
    "Z\u00fcrich-Ost\t\tV\u00e9-\u00fc\t\tVX90G0000000006\t192.0.2.6\tbeta\t7.0.3\t8\t\t\tstandalone\tUNKNOWN\t\tdisabled\n";
// clang-format on

int count(std::string_view text, std::string_view part) {
  // Counts overlapping matches as well, because the search resumes one character after each hit:
  // "aa" is found twice in "aaa". An empty part would be counted once per position, the end
  // included, so callers pass real text.
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// googletest builds a new fixture for each test, so each starts with an empty directory of its
// own. That is what lets the workbook tests conclude from an empty directory that a run left no
// file.
class ListDevicesTest : public ::testing::Test {
 protected:
  // Keeps the order of the command line: login options, further global options such as -adom or
  // -loglevel, the command name, then the command's own options. An option passed in the wrong
  // list would land on the wrong side of "listDevices".
  RunResult run(const SimServer& sim, std::vector<std::string> global,
                std::vector<std::string> command) {
    auto args = loginArgs(sim);
    args.insert(args.end(), global.begin(), global.end());
    args.push_back("listDevices");
    args.insert(args.end(), command.begin(), command.end());
    RunOptions options;
    // Relative workbook names given to -excel are resolved here, where the tests look for the
    // files.
    options.cwd = dir.path();
    return runZuvedur(args, options);
  }

  // Lives until the test body is over, so files written by a run can still be read after run()
  // returns.
  TempDir dir;
};

// Runs with no options at all, so this also pins the defaults: table format and ADOMs read one
// after the other. The empty standard error shows that the malformed records are passed over
// without a warning.
TEST_F(ListDevicesTest, TableShowsEveryColumnRule) {
  SimServer sim(inventoryFleet());
  auto result = run(sim, {}, {});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kFullTable);
  EXPECT_EQ(result.err, "");

  // The url is matched whole, so the device list requests below /dvmdb/adom/ are not counted here.
  auto adomLists = sim.requests("/dvmdb/adom");
  ASSERT_EQ(adomLists.size(), 1u);
  // The product filter is sent with the request, which leaves the selection to the server;
  // fos-only is never seen by the client.
  EXPECT_EQ(json::serialize(adomLists[0].at("params").at(0).at("filter")),
            R"([["restricted_prds","==","vos"]])");
  EXPECT_EQ(adomLists[0].at("verbose"), 1);
  // One device list per listed ADOM, in order, verbose.
  std::vector<std::string> listed;
  for (const auto& request : sim.requests()) {
    // Not each logged request has a url, and at() throws on a missing member.
    if (!request.contains("url")) continue;
    std::string url(request.at("url").as_string());
    if (url.ends_with("/device")) {
      listed.push_back(url);
      EXPECT_EQ(request.at("verbose"), 1);
    }
  }
  // "empty" is asked for although it adds no lines, and fos-only is not asked for.
  EXPECT_EQ(listed,
            (std::vector<std::string>{"/dvmdb/adom/alpha/device", "/dvmdb/adom/empty/device",
                                      "/dvmdb/adom/beta/device"}));
}

// The expected text is cut out of kFullTable instead of being written again. This works because
// the removed lines hold no cell longer than those that stay: the primary has the same name and a
// serial of the same length, so the tabs of the other lines do not change.
TEST_F(ListDevicesTest, OnlyMasterLeavesOutSecondaryMembers) {
  SimServer sim(inventoryFleet());
  auto result = run(sim, {}, {"-only-master"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::string expected = kFullTable;
  for (const char* member : {"VX600F00000000B", "VX600F00000000C"}) {
    auto at = expected.find(member);
    // The start is one past the previous line break and the length includes the line's own break,
    // so exactly one whole line goes and no blank line remains.
    auto start = expected.rfind('\n', at) + 1;
    expected.erase(start, expected.find('\n', at) + 1 - start);
  }
  EXPECT_EQ(result.out, expected);
}

// Widths follow the lines actually printed. Without the 21-character cluster name the first column
// ends at 16 instead of 24, and without "cluster1" the HA Name column needs a single tab.
TEST_F(ListDevicesTest, AdomOptionSelectsOneAdom) {
  SimServer sim(inventoryFleet());
  auto result = run(sim, {"-adom", "beta"}, {});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Device name\tPlatform\tSN\t\tIP\t\tADOM\tVersion\tBuild\tHA Name\tHA Role\t\t"
            "Connection\tVDOMs\n"
            "Z\u00fcrich-Ost\tV\u00e9-\u00fc\t\tVX90G0000000006\t192.0.2.6\tbeta\t7.0.3\t8\t\t"
            "standalone\tUNKNOWN\t\tdisabled\n");
  // The other ADOM is not read and then hidden; its devices are never requested.
  EXPECT_TRUE(sim.requests("/dvmdb/adom/alpha/device").empty());
}

// Three ways to miss: a name that does not exist, one that exists but belongs to another product,
// and one that differs from "beta" in case only. They share a server, so the last check covers the
// three runs together.
TEST_F(ListDevicesTest, MissingOrFilteredAdomEndsWithoutTable) {
  SimServer sim(inventoryFleet());
  for (const char* adom : {"nowhere", "fos-only", "Beta"}) {
    SCOPED_TRACE(adom);
    auto result = run(sim, {"-adom", adom}, {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(std::string("] The ADOM ") + adom + " does not exists"),
              std::string::npos)
        << result.err;
  }
  EXPECT_TRUE(sim.requests("/dvmdb/adom/beta/device").empty());
}

// Finding no ADOM is a success when none was asked for by name, in contrast to the test above,
// where it ends with 1.
TEST_F(ListDevicesTest, ServerWithoutAdomsPrintsTheHeaderOnly) {
  SimServer sim(Fleet{});
  auto result = run(sim, {}, {});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kHeaderLine);
}

// Covers an answer that is not JSON and a well-formed answer with an error code. In both the run
// must stop before it writes anything to standard output.
TEST_F(ListDevicesTest, FailedAdomListEndsWithoutTable) {
  struct Case {
    const char* name;
    json::object fault;
    const char* message;
  };
  const Case cases[] = {
      {"AdomListNotJson",
       {{"url", "/dvmdb/adom"}, {"action", "raw"}, {"body", "<html>"}},
       "] Cannot retrieve adoms : unmarshal error: "},
      {"AdomListRefused",
       {{"url", "/dvmdb/adom"}, {"code", -6}, {"message", "Invalid url"}},
       "] Cannot retrieve adoms : error status -6 : Invalid url"},
  };
  // A fault is part of the fleet, so each case takes a fresh fleet and a server of its own;
  // otherwise the first fault would still be active in the second case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet = inventoryFleet();
    fleet.fault(c.fault);
    SimServer sim(fleet);
    // Checked per format because each has an opening that could slip out early: the table or CSV
    // header, or the bracket of the JSON list.
    for (const char* format : {"table", "csv", "json"}) {
      SCOPED_TRACE(format);
      auto result = run(sim, {}, {"-format", format});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // Each run ends, closing its session.
    EXPECT_EQ(sim.requests("sys/logout").size(), 3u);
  }
}

// A device list that fails costs its ADOM's lines only: the others are
// listed, one ERROR names the ADOM and the cause, and the run ends with 1.
// A refusal and a dropped connection stand for the faults; the message of
// each fault is the fault matrix's DeviceListOfListing row.
TEST_F(ListDevicesTest, FailedDeviceListLeavesItsAdomOut) {
  struct Case {
    const char* name;
    json::object fault;
    const char* message;
  };
  // The refusal is matched to the end of its line, since its text comes from the fault itself. For
  // the dropped connection the match stops after the fixed prefix, as what follows describes the
  // transport error.
  const Case cases[] = {
      {"Refused",
       {{"url", "/dvmdb/adom/beta/device"}, {"code", -11}, {"message", "No permission"}},
       "] Cannot list the devices of ADOM beta: error status -11 : No permission\n"},
      {"ConnectionDropped",
       {{"url", "/dvmdb/adom/beta/device"}, {"action", "close"}},
       "] Cannot list the devices of ADOM beta: impossible to send request: "},
  };
  // Everything but beta's line, in order.
  std::string expected;
  // Copies kFullTable line by line without the lines whose ADOM cell is beta; the tabs around the
  // word keep it from matching inside another cell. The text has to end with a line break: without
  // one, find would return npos, end would become 0 and the loop would start over for ever. The
  // remaining tabs are still right because beta's device sets no column width.
  for (std::size_t start = 0; start < kFullTable.size();) {
    std::size_t end = kFullTable.find('\n', start) + 1;
    std::string line = kFullTable.substr(start, end - start);
    if (line.find("\tbeta\t") == std::string::npos) expected += line;
    start = end;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet = inventoryFleet();
    fleet.fault(c.fault);
    SimServer sim(fleet);
    auto result = run(sim, {}, {});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // The failure has to be reported once, not once per attempt or again at the end of the run.
    EXPECT_EQ(count(result.err, "Cannot list the devices of ADOM"), 1) << result.err;
    EXPECT_EQ(result.out, expected);
  }
}

// An answer with code 0 but no data member counts as a list of no devices, not as an error: the
// run prints the header and ends with 0. The ADOM is alpha, which does have devices, so the header
// alone can only come from the fault.
TEST_F(ListDevicesTest, DeviceListWithoutDataAddsNothingSilently) {
  Fleet fleet = inventoryFleet();
  fleet.fault({{"url", "/dvmdb/adom/alpha/device"}, {"code", 0}, {"message", "OK"}});
  SimServer sim(fleet);
  auto result = run(sim, {"-adom", "alpha"}, {});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kHeaderLine);
  EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
}

TEST_F(ListDevicesTest, TraceShowsRecordsWithSortedKeysAndFlagTypes) {
  Fleet fleet;
  fleet.adom("a");
  fleet.device("a", record({{"sn", "S<1>"},
                            {"name", "N"},
                            {"flags", "vdom_enabled"},
                            {"b", json::object{{"z", 1}, {"y", 2.5}}}}));
  // Has no flags member, which gives the second flag type, <nil>, next to the first device's
  // string.
  fleet.device("a", record({{"name", "M"}}));
  SimServer sim(fleet);
  // The log level is a global option and goes before the command. -only-master is passed so that
  // the trace of the command's parameters has something to show.
  auto result = run(sim, {"-loglevel", "trace"}, {"-only-master"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("listDevices: parsing parameters: [-only-master]"), std::string::npos);
  EXPECT_NE(
      result.err.find(
          R"(] {"b":{"y":2.5,"z":1},"flags":"vdom_enabled","name":"N","sn":"S\u003c1\u003e"})"),
      std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("] FLAG TYPE string\n"), std::string::npos);
  EXPECT_NE(result.err.find(R"(] {"name":"M"})"), std::string::npos);
  EXPECT_NE(result.err.find("] FLAG TYPE <nil>"), std::string::npos);
}

// Help that was asked for ends with 0 and a wrong option with 2, but both print the same usage
// text to standard error, so standard output stays free for data.
TEST_F(ListDevicesTest, UsageAndOptionErrors) {
  SimServer sim(Fleet{});
  const std::string usage =
      "List devices managed by Orvane (with possible Excel export).\n\n"
      "Usage of listDevices:\n"
      "  -excel string\n"
      "    \tExcel file to save device list\n"
      "  -format string\n"
      "    \tOutput format: table, csv or json (default \"table\")\n"
      "  -only-master\n"
      "    \tShows only the masters for a cluster\n"
      "  -parallel int\n"
      "    \tNumber of ADOMs read at once, each on its own connection (default 1)\n";
  auto help = run(sim, {}, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find(usage), std::string::npos) << help.err;

  auto bad = run(sim, {}, {"-bogus"});
  EXPECT_EQ(bad.status, 2);
  // Joining the two texts also checks that the usage follows the error line directly, with nothing
  // in between.
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus\n" + usage), std::string::npos)
      << bad.err;
}

// ------------------------------------------------------------------ workbook

// The workbook as openpyxl reads it, as JSON: sheet names, every cell with
// value, type and boldness, the auto-filter and the column widths.
json::object readWorkbook(const std::filesystem::path& file) {
  // Numbers are turned into floats because Boost.JSON does not treat an integer and a double as
  // equal: 1234 would differ from the 1234.0 of the expected cells. Python's bool is a kind of
  // int, so it is excluded to stay true or false. Each cell becomes [value, type, bold], the shape
  // that the cell helpers below build.
  const std::string script = R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
rows = []
for row in ws.iter_rows():
    cells = []
    for c in row:
        v = c.value
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            v = float(v)
        cells.append([v, c.data_type, bool(c.font and c.font.b)])
    rows.append(cells)
widths = {k: v.width for k, v in ws.column_dimensions.items()}
print(json.dumps({"sheets": wb.sheetnames, "rows": rows, "filter": ws.auto_filter.ref,
                  "widths": widths, "max_column": ws.max_column, "frozen": ws.freeze_panes}))
)PY";
  // A directory separate from the fixture's, so the script never mixes with the files under test.
  // It goes when the function returns, after the script has finished.
  TempDir scratch;
  writeFile(scratch / "read.py", script);
  auto result = runProcess("/usr/bin/python3",
                           {"/usr/bin/python3", (scratch / "read.py").string(), file.string()});
  // Has to be EXPECT: googletest's ASSERT macros return without a value and do not compile in a
  // function that returns an object.
  EXPECT_EQ(result.status, 0) << result.err;
  json::error_code ec;
  auto value = json::parse(result.out, ec);
  // An empty object stands for failure. Callers check for it with ASSERT_FALSE before using at(),
  // which would throw on the missing members.
  if (ec || !value.is_object()) return {};
  return value.get_object();
}

// Expected cells of a data row, as [value, type, bold]. openpyxl reports "n" both for numbers and
// for cells without a value, and "s" for text; the false says that data rows are not bold.
json::value cell(std::nullptr_t) { return json::array{nullptr, "n", false}; }
json::value cell(std::string_view text) { return json::array{text, "s", false}; }
json::value cell(double number) { return json::array{number, "n", false}; }

TEST_F(ListDevicesTest, WorkbookHoldsTheDeviceList) {
  SimServer sim(inventoryFleet());
  auto result = run(sim, {}, {"-excel", "devices.xlsx"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kFullTable);
  // A file like the others: 0644 under the umask, nothing executable.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(dir / "devices.xlsx").permissions(),
            static_cast<std::filesystem::perms>(0644 & ~mask));
  auto book = readWorkbook(dir / "devices.xlsx");
  ASSERT_FALSE(book.empty());
  EXPECT_EQ(book.at("sheets"), json::array{"Sheet1"});
  EXPECT_EQ(book.at("filter"), "A1:N1");
  EXPECT_EQ(book.at("frozen"), "A2");  // the header row stays in view

  const auto& rows = book.at("rows").as_array();
  ASSERT_EQ(rows.size(), 9u);
  json::array header;
  for (const char* text :
       {"Device Name", "Platform", "SN", "IP", "ADOM", "Version", "Build", "HA Name", "HA Role",
        "Connection", "Authorized", "VDOMs", "#VDOM", "VDOM List"}) {
    header.push_back(json::array{text, "s", true});
  }
  EXPECT_EQ(rows[0], header);

  auto row = [](std::initializer_list<json::value> cells) {
    json::array list;
    for (const auto& c : cells) list.push_back(c);
    return json::value(std::move(list));
  };
  const json::value n = cell(nullptr);
  EXPECT_EQ(rows[1], row({cell("FW1"), cell("VX-60F"), cell("VX60F0000000001"), cell("10.0.0.1"),
                          cell("alpha"), cell("7.2.5"), cell(1234.0), n, cell("standalone"),
                          cell("up"), cell("yes"), cell("disabled"), cell(0.0), n}));
  EXPECT_EQ(rows[2],
            row({cell("FW-vdoms"), cell("VX-200F"), cell("VX200F000000002"), cell("10.0.0.2"),
                 cell("alpha"), cell("7.2"), cell(2000.0), n, cell("standalone"), cell("down"),
                 cell("yes"), cell("enabled"), cell(3.0), cell("root dmz guest")}));
  for (int i = 3; i <= 5; ++i) {
    const char* sn = i == 3 ? "VX600F000000003" : i == 4 ? "VX600F00000000B" : "VX600F00000000C";
    EXPECT_EQ(rows[i], row({cell("FW-HA-cluster-primary"), cell("VX-600F"), cell(sn),
                            cell("10.0.0.3"), cell("alpha"), cell("7.4.0"), cell(2571.0),
                            cell("cluster1"), cell(i == 3 ? "master" : "slave"), cell("up"),
                            cell("yes"), cell("enabled"), cell(2.0), cell("root mgmt")}))
        << i;
  }
  EXPECT_EQ(rows[7], row({n, n, cell("VX-odd"), n, cell("alpha"), cell("7.0"), cell("b-17"), n,
                          cell("master"), n, cell("yes"), cell("disabled"), cell(0.0), n}));
  EXPECT_EQ(rows[8],
            row({cell("Z\u00fcrich-Ost"), cell("V\u00e9-\u00fc"), cell("VX90G0000000006"),
                 cell("192.0.2.6"), cell("beta"), cell("7.0.3"), cell(7.6), n, cell("standalone"),
                 cell("UNKNOWN"), cell("no"), cell("disabled"), cell(0.0), n}));

  json::object widths{{"A", 26}, {"B", 13}, {"C", 20}, {"D", 14}, {"E", 10}, {"F", 12}, {"G", 10},
                      {"H", 13}, {"I", 15}, {"J", 15}, {"K", 15}, {"L", 13}, {"M", 10}, {"N", 19}};
  for (const auto& [column, width] : widths) {
    EXPECT_EQ(book.at("widths").at(column).to_number<double>(), width.to_number<double>())
        << column;
  }
}

// With no devices the header texts alone set the widths. The file name also covers the template
// ending .xltx as an accepted format.
TEST_F(ListDevicesTest, WorkbookWithoutDevicesHasTheHeaderRow) {
  SimServer sim(Fleet{});
  auto result = run(sim, {}, {"-excel", "none.xltx"});
  EXPECT_EQ(result.status, 0) << result.err;
  auto book = readWorkbook(dir / "none.xltx");
  ASSERT_FALSE(book.empty());
  EXPECT_EQ(book.at("rows").as_array().size(), 1u);
  EXPECT_EQ(book.at("widths").at("A").to_number<double>(), 16.0);  // "Device Name" + 5
  EXPECT_EQ(book.at("widths").at("M").to_number<double>(), 10.0);
}

// Seven rows are the header and one for each of the six devices. FW-alone moves up from row 6 to
// row 4 because the two secondary members are gone. The ending .xlsm is a further accepted format.
TEST_F(ListDevicesTest, OnlyMasterWorkbookHasOneRowPerDevice) {
  SimServer sim(inventoryFleet());
  auto result = run(sim, {}, {"-only-master", "-excel", "m.xlsm"});
  EXPECT_EQ(result.status, 0) << result.err;
  auto book = readWorkbook(dir / "m.xlsm");
  ASSERT_FALSE(book.empty());
  const auto& rows = book.at("rows").as_array();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[4].at(0).at(0), "FW-alone");
}

// A bad workbook name costs the export only: the table is printed in full, and the failure shows
// in the status and on standard error.
TEST_F(ListDevicesTest, RefusedWorkbookNamesStillPrintTheTable) {
  struct Case {
    std::string name;
    const char* cause;
  };
  // The ending is compared with regard to case, so .XLSX is refused although .xlsx is accepted.
  // The third name has a valid ending but 203 + 5 = 208 characters, which is over the length
  // limit.
  const Case cases[] = {
      {"devices.csv", "unsupported workbook file format"},
      {"devices.XLSX", "unsupported workbook file format"},
      {std::string(203, 'd') + ".xlsx", "file path length exceeds maximum limit"},
  };
  SimServer sim(inventoryFleet());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(sim, {}, {"-excel", c.name});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kFullTable);
    EXPECT_NE(result.err.find(std::string("] Impossible to export to Excel: impossible to save "
                                          "Excel file: ") +
                              c.cause + "\n"),
              std::string::npos)
        << result.err;
  }
  // Looked at after the three runs, so none of them may leave a file, not even an empty or partial
  // one.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ListDevicesTest, UnwritableWorkbookLeavesNothingBehind) {
  SimServer sim(inventoryFleet());
  auto result = run(sim, {}, {"-excel", "missing-dir/devices.xlsx"});
  EXPECT_EQ(result.status, 1);
  // Refused before the listing, not after it.
  EXPECT_EQ(result.out, "");
  EXPECT_NE(
      result.err.find("] -excel: missing-dir/devices.xlsx: folder " +
                      (dir.path() / "missing-dir").string() + ": No such file or directory\n"),
      std::string::npos)
      << result.err;
  EXPECT_TRUE(sim.requests("/dvmdb/adom").empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A small RFC 4180 reader: records of fields, quoted fields with doubled
// quotes and line breaks; LF or CRLF between records.
std::vector<std::vector<std::string>> parseCsv(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  std::string field;
  // Says whether the reader is inside quotes. It is tested before anything else in the loop, so
  // commas and line breaks within quotes become part of the field.
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Two quotes in a row stand for one, and the second is skipped so that it does not end the
      // field: "Edge ""north"", 1" is read as Edge "north", 1. The length test comes first to keep
      // the look-ahead inside the text.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      // A string that has been moved from holds an unspecified value, so it is cleared before the
      // next field is collected. The same goes for fields below.
      field.clear();
    } else if (c == '\n' || c == '\r') {
      // Takes CRLF as one line end; otherwise the LF would add a record with a single empty field.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      fields.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(fields));
      fields.clear();
    } else {
      field += c;
    }
  }
  // Both checks report a failure without stopping. A last record without a line end is not in the
  // result, so the second check is what makes such output noticed.
  EXPECT_FALSE(quoted) << "unterminated quoted field";
  EXPECT_TRUE(field.empty() && fields.empty()) << "last record without line end";
  return records;
}

// Names with commas, quotes, a line break and non-ASCII text, an HA cluster
// with two members and a device without flags.
Fleet awkwardFleet() {
  Fleet fleet;
  fleet.adom("a,b");
  fleet.device(
      "a,b", record({{"name", "Edge \"north\", 1"},
                     {"platform_str", "VX-60F"},
                     {"sn", "SN1"},
                     {"ip", "10.0.0.1"},
                     {"os_ver", "7.0"},
                     {"mr", 2},
                     {"patch", 5},
                     {"build", 1234},
                     {"ha_group_name", "line\nbreak"},
                     {"conn_status", "up"},
                     {"flags", "vdom_enabled"},
                     {"vdom", vdoms({"root", "dmz"})},
                     {"ha_slave", json::array{json::object{{"role", "slave"}, {"sn", "SN1-B"}},
                                              json::object{{"role", "slave"}, {"sn", "SN1-C"}}}}}));
  fleet.device("a,b", record({{"name", "Z\u00fcrich \u2013 Ost"},
                              {"sn", "SN2"},
                              {"build", "b-17"},
                              {"conn_status", "UNKNOWN"}}));
  return fleet;
}

TEST_F(ListDevicesTest, CsvAndJsonReadBack) {
  SimServer sim(awkwardFleet());
  using Row = std::vector<std::string>;
  const std::vector<Row> lines = {
      {"Edge \"north\", 1", "VX-60F", "SN1", "10.0.0.1", "a,b", "7.2.5", "1234", "line\nbreak",
       "master", "up", "enabled(2)"},
      {"Edge \"north\", 1", "VX-60F", "SN1-B", "10.0.0.1", "a,b", "7.2.5", "1234", "line\nbreak",
       "slave", "up", "enabled(2)"},
      {"Edge \"north\", 1", "VX-60F", "SN1-C", "10.0.0.1", "a,b", "7.2.5", "1234", "line\nbreak",
       "slave", "up", "enabled(2)"},
      // No HA member list: the table's role for it.
      {"Z\u00fcrich \u2013 Ost", "", "SN2", "", "a,b", "", "b-17", "", "master", "UNKNOWN",
       "disabled"},
  };
  for (bool onlyMaster : {false, true}) {
    SCOPED_TRACE(onlyMaster ? "only-master" : "all");
    std::vector<Row> expected = lines;
    if (onlyMaster) expected.erase(expected.begin() + 1, expected.begin() + 3);
    std::vector<std::string> extra;
    if (onlyMaster) extra.push_back("-only-master");

    auto args = extra;
    args.insert(args.end(), {"-format", "csv"});
    auto csv = run(sim, {}, args);
    ASSERT_EQ(csv.status, 0) << csv.err;
    auto records = parseCsv(csv.out);
    ASSERT_EQ(records.size(), expected.size() + 1);
    EXPECT_EQ(records[0], (Row{"Device name", "Platform", "SN", "IP", "ADOM", "Version", "Build",
                               "HA Name", "HA Role", "Connection", "VDOMs"}));
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(records[i + 1], expected[i]);

    args = extra;
    args.insert(args.end(), {"-format", "json"});
    auto js = run(sim, {}, args);
    ASSERT_EQ(js.status, 0) << js.err;
    boost::system::error_code ec;
    json::value parsed = json::parse(js.out, ec);
    ASSERT_FALSE(ec) << js.out;
    const json::array& items = parsed.as_array();
    ASSERT_EQ(items.size(), expected.size());
    const char* textMembers[] = {"name",  "platform", "sn",      "ip",         "adom", "version",
                                 nullptr, "ha_name",  "ha_role", "connection", "vdoms"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const json::object& item = items[i].as_object();
      EXPECT_EQ(item.size(), 15u);
      for (std::size_t k = 0; k < 11; ++k) {
        if (textMembers[k] == nullptr) continue;
        EXPECT_EQ(item.at(textMembers[k]).as_string(), expected[i][k]) << textMembers[k];
      }
    }
    EXPECT_EQ(items[0].at("build"), json::value(1234));
    EXPECT_EQ(items[0].at("vdom_enabled"), json::value(true));
    EXPECT_EQ(items[0].at("vdom_count"), json::value(2));
    EXPECT_EQ(items[0].at("vdom_list"), json::value("root dmz"));
    EXPECT_EQ(items[0].at("authorized"), json::value(true));
    const json::object& last = items.back().as_object();
    EXPECT_EQ(last.at("build"), json::value("b-17"));
    EXPECT_EQ(last.at("vdom_enabled"), json::value(false));
    EXPECT_EQ(last.at("vdom_count"), json::value(0));
    EXPECT_EQ(last.at("authorized"), json::value(false));
  }
}

TEST_F(ListDevicesTest, FormatsWithWorkbookAndEmptyServer) {
  SimServer sim(inventoryFleet());
  struct Case {
    const char* format;
    const char* emptyOut;
  };
  // What each format prints for no devices. CSV keeps its header, and JSON is still a complete,
  // empty list that a reader can parse.
  const Case cases[] = {
      {"table", kHeaderLine},
      {"csv", "Device name,Platform,SN,IP,ADOM,Version,Build,HA Name,HA Role,Connection,VDOMs\n"},
      {"json", "[\n]\n"},
  };
  SimServer empty(Fleet{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // A name per format, so the file found afterwards can only come from the run just made.
    const std::string book = std::string("book-") + c.format + ".xlsx";
    auto result = run(sim, {}, {"-format", c.format, "-excel", book});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::filesystem::exists(dir / book));
    auto none = run(empty, {}, {"-format", c.format});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, c.emptyOut);
  }
  // The default is the table, byte for byte.
  EXPECT_EQ(run(sim, {}, {"-format", "table"}).out, kFullTable);
}

// The value is rejected while the options are read: the run ends with 2, the status of the unknown
// option above, and the ADOM list is never requested.
TEST_F(ListDevicesTest, UnknownFormatIsAUsageError) {
  SimServer sim(Fleet{});
  auto result = run(sim, {}, {"-format", "xml"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(
                "invalid value \"xml\" for flag -format: accepted values are table, csv, json\n"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(sim.requests("/dvmdb/adom").empty());
}

}  // namespace
// A device name that is not UTF-8 is listed, not refused: its bytes as they
// are in the table, U+FFFD in their place in JSON.
TEST_F(ListDevicesTest, NameNotUtf8IsListed) {
  Fleet fleet;
  // Neither 0xFF nor 0xFE can occur in UTF-8, so the name is "c" followed by two bytes that are
  // invalid one by one.
  fleet.adom("root").device("root", deviceRecord(std::string("c\xff") + "\xfe"));
  SimServer sim(fleet);
  auto js = run(sim, {}, {"-format", "json"});
  ASSERT_EQ(js.status, 0) << js.err;
  boost::system::error_code ec;
  json::value parsed = json::parse(js.out, ec);
  // Already proves part of the point: Boost.JSON refuses invalid UTF-8 by default, so raw bytes in
  // the output would fail here.
  ASSERT_FALSE(ec) << js.out;
  // EF BF BD is U+FFFD in UTF-8. It is expected twice, once for each bad byte, not once for the
  // pair.
  EXPECT_EQ(parsed.as_array().at(0).at("name"), json::value("c\xef\xbf\xbd\xef\xbf\xbd"));
  auto table = run(sim, {}, {});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("c\xff\xfe"), std::string::npos) << table.out;
}

}  // namespace e2e
