// getConfigs end to end: the real zuvedur binary backs up devices of
// orvane-sim into a temporary directory; the tests check the proxy requests
// the simulator received, the files written and the log lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>

#include "harness.hpp"
#include "tests/support/codec.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The long help text. OptionErrors expects it on -h and after an undefined flag, followed by one
// blank line and kUsage, so it ends here without a line break.
const std::string kLong =
    "Retrieve config files from Vexors via Orvane.\n\nTunnel between Vexor and Orvane must be "
    "up for this to work.";
// The option list exactly as the program prints it: flags in alphabetical order, each description
// on its own line after four spaces and a tab. OptionErrors compares it whole, so a new flag, a
// reworded description or another default has to be entered here too.
const std::string kUsage =
    "Usage of getConfigs:\n"
    "  -device string\n"
    "    \tDevice name (regexp or string) to fetch config\n"
    "  -diff string\n"
    "    \tFile to write the changes to, as a unified diff (- for standard output)\n"
    "  -directory string\n"
    "    \tDirectory where to store downloaded config files (default \".\")\n"
    "  -git string\n"
    "    \tGit repository (created if missing) of each device's latest configuration\n"
    "  -ignore-secrets\n"
    "    \tCount a configuration that differs only in its encrypted secrets as unchanged\n"
    "  -keep int\n"
    "    \tNumber of newest backups to keep per device, older ones are deleted (0 keeps all)\n"
    "  -metrics string\n"
    "    \tFile to write the run's outcome to, in the Prometheus text format\n"
    "  -no-files\n"
    "    \tWith -git, write no files into the -directory folder\n"
    "  -only-changed\n"
    "    \tWrite no files for a configuration unchanged since the last backup\n"
    "  -parallel int\n"
    "    \tNumber of batch requests in flight at once, each on its own connection (default 1)\n"
    "  -redact\n"
    "    \tWith -git, the repository's configurations hold no encrypted secrets\n"
    "  -report string\n"
    "    \tFile to write the run's report to, as JSON (- for standard output)\n"
    "  -size int\n"
    "    \tNumber of Vexors to query at a time (default 10)\n"
    "  -sn string\n"
    "    \tDevice serial number (regexp or string) to fetch config\n";

// Counts matches by searching again one character after each hit, so overlapping ones count too:
// "aa" is found twice in "aaa". An empty part would match at each position and at the end, giving
// the text's size plus one.
int count(std::string_view text, std::string_view part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

// The files of one backup run.
struct Backup {
  std::map<std::string, std::string> conf;  // device name -> configuration
  std::map<std::string, std::string> xml;   // device name -> metadata
  // Filled for .conf files only. The metadata file of the pair has no entry of its own.
  std::map<std::string, std::string> file;  // device name -> configuration file name
};

// Reads "<adom>-<device>-<12 digits>.conf/.xml" files of `dir`.
Backup backupIn(const fs::path& dir, std::string_view adom = "root") {
  // Holds one backup per device: with two pairs of the same device in the folder, the one the
  // directory iterator happens to give last replaces the other. Tests with several runs in one
  // folder therefore list the names with filesIn instead.
  Backup out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::string ext = entry.path().extension().string();
    std::string prefix = std::string(adom) + "-";
    // Reports, diffs and files of other ADOMs are passed over. The prefix alone decides the ADOM,
    // so with "root" the file of a device y in an ADOM root-x would be read as a device x-y.
    if (!name.starts_with(prefix) || (ext != ".conf" && ext != ".xml")) continue;
    std::string stem = name.substr(0, name.size() - ext.size());
    // The 13 is the hyphen and the twelve digits of the stamp. For root-FW1-010125000000.conf the
    // stem has 21 characters and the prefix 5, which leaves 21 - 5 - 13 = 3 characters: FW1.
    // Cutting from the end keeps hyphens inside device names intact.
    std::string device = stem.substr(prefix.size(), stem.size() - prefix.size() - 13);
    if (ext == ".conf") {
      out.conf[device] = readFile(entry.path());
      out.file[device] = name;
    } else {
      out.xml[device] = readFile(entry.path());
    }
  }
  return out;
}

// The device names of each proxy request, in order.
std::vector<std::vector<std::string>> proxyTargets(const SimServer& sim) {
  // One inner list per request, even for a request without targets. That keeps "a request with no
  // devices" apart from "no request at all", which the tests of offline devices and of empty
  // selections tell apart by the outer size.
  std::vector<std::vector<std::string>> out;
  for (const auto& request : sim.requests("/sys/proxy/json")) {
    std::vector<std::string> names;
    const auto& targets = request.at("params").at(0).at("data").at("target").as_array();
    for (const auto& t : targets) {
      std::string text(t.as_string());
      // The 8 is the length of "/device/": what follows its first occurrence is the device name,
      // whatever ADOM path stands before it.
      names.push_back(text.substr(text.find("/device/") + 8));
    }
    out.push_back(std::move(names));
  }
  return out;
}

// Attaches the simulator's own settings for a device under "_sim", replacing any already there.
// The tests use it to fix the configuration's size, text or raw answer, or the status of its
// backup. The record is taken by value, so the caller's copy stays as it was.
json::object withConfig(json::object record, json::object sim) {
  record["_sim"] = std::move(sim);
  return record;
}

// GoogleTest builds a new fixture object for each test, so a test starts with an empty folder.
// Cases looped over within one test share that folder, and those that need an empty one make a
// TempDir of their own and call runZuvedur directly.
class GetConfigsTest : public ::testing::Test {
 protected:
  // Argument order matters: login and global options such as -adom or -loglevel stand before the
  // command name, the command's own options after it. Passing one in the wrong list would hand it
  // to the wrong parser.
  RunResult run(const SimServer& sim, std::vector<std::string> commandArgs,
                std::vector<std::string> global = {}) {
    auto args = loginArgs(sim);
    args.insert(args.end(), global.begin(), global.end());
    args.push_back("getConfigs");
    args.insert(args.end(), commandArgs.begin(), commandArgs.end());
    RunOptions options;
    // The -directory option defaults to the current folder, so running inside `out` is what brings
    // the backups there. Relative paths given to -directory, -diff and -report are resolved from
    // the same place.
    options.cwd = out.path();
    return runZuvedur(args, options);
  }

  TempDir out;
};

// Seven devices at three per request give 3 + 3 + 1, in the order the fleet lists them. With the
// default size of 10 they would all fit in one request and the splitting would go untested.
TEST_F(GetConfigsTest, SevenDevicesInBatchesOfThree) {
  Fleet fleet;
  fleet.adom("root");
  std::vector<std::string> names;
  for (int i = 1; i <= 7; ++i) {
    names.push_back("FW" + std::to_string(i));
    fleet.device("root", deviceRecord(names.back()));
  }
  SimServer sim(fleet);
  auto result = run(sim, {"-size", "3"});
  ASSERT_EQ(result.status, 0) << result.err;

  auto batches = proxyTargets(sim);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"FW1", "FW2", "FW3"}));
  EXPECT_EQ(batches[1], (std::vector<std::string>{"FW4", "FW5", "FW6"}));
  EXPECT_EQ(batches[2], (std::vector<std::string>{"FW7"}));
  auto backup = backupIn(out.path());
  ASSERT_EQ(backup.conf.size(), 7u);
  EXPECT_EQ(backup.xml.size(), 7u);
  for (const auto& name : names) {
    EXPECT_EQ(backup.conf[name], sim.config("root", name).value()) << name;
    struct stat st {};
    ASSERT_EQ(::stat((out / backup.file[name]).c_str(), &st), 0);
    // st_mode also holds the file type, so the mask leaves only the permission bits before they
    // are compared: the owner may write, everybody may read.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(has(result.err, "Saved device " + name + ": " + backup.file[name]));
  }
  // The log names the folder with links resolved. A temporary directory may be reached through a
  // symbolic link, so the expected path is made canonical as well.
  EXPECT_TRUE(has(result.err, "Saving configuration files and metadata in folder: '" +
                                  fs::canonical(out.path()).string() + "'"));
}

// Batches are cut from the selected devices before their connection state counts. Both devices
// here are left out of the target list, yet their batch is still requested, with an empty list.
// Offline devices are no failure, so the status stays 0.
TEST_F(GetConfigsTest, BatchOfDisconnectedDevicesStillSendsOneRequest) {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("D1", "down")).device("root", deviceRecord("D2", "UNKNOWN"));
  SimServer sim(fleet);
  auto result = run(sim, {});
  ASSERT_EQ(result.status, 0) << result.err;
  auto batches = proxyTargets(sim);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].empty());
  EXPECT_TRUE(has(result.err, "Device D1 (root) was skipped due to connection state: down"));
  EXPECT_TRUE(has(result.err, "Device D2 (root) was skipped due to connection state: UNKNOWN"));
  EXPECT_TRUE(backupIn(out.path()).conf.empty());
}

// All seven devices fit into one batch of the default size 10. DOWN is left out of the targets,
// which makes six, and of those PLAIN, BIG and TEXT can be saved. One bad answer must not cost the
// others of the same batch their backup.
TEST_F(GetConfigsTest, ReorderedFailedWrappedAndFaultyAnswers) {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("DOWN", "down"));
  fleet.device("root", deviceRecord("PLAIN"));
  fleet.device("root", withConfig(deviceRecord("BIG"), {{"config_size", 300000}}));
  fleet.device("root", withConfig(deviceRecord("TEXT"), {{"config_text", "config system\nend\n"}}));
  fleet.device("root", withConfig(deviceRecord("FAIL"),
                                  {{"backup_status", {{"code", -1}, {"message", "timeout"}}}}));
  // The asterisk is not in the Base64 alphabet. It stands at offset 8 counted from zero, which is
  // the input byte the expected error names.
  fleet.device("root", withConfig(deviceRecord("BROKEN"), {{"config", "QUJDREVG*UJD"}}));
  fleet.device("root", withConfig(deviceRecord("EMPTY"), {{"config", ""}}));
  // Reversed answers make a match by position fail, so each answer has to be assigned by its
  // device name. Wrapping puts line breaks into the Base64 text, which the decoder must pass over:
  // BIG still has to come out at exactly 300000 bytes.
  fleet.set("backup", json::object{{"order", "reversed"}, {"wrap_base64", 76}});
  SimServer sim(fleet);
  auto result = run(sim, {}, {"-loglevel", "debug"});
  // FAIL, BROKEN and EMPTY were connected and not saved.
  ASSERT_EQ(result.status, 1) << result.err;

  ASSERT_EQ(proxyTargets(sim).size(), 1u);
  EXPECT_EQ(proxyTargets(sim)[0].size(), 6u);
  EXPECT_TRUE(has(result.err, "Parsing ORV response, config order have changed"));
  // The expected position counts the skipped device too: DOWN is 0, PLAIN 1 and so on up to EMPTY
  // at 6, although only six targets were sent. In the reversed answer EMPTY comes first, at 0.
  EXPECT_TRUE(has(result.err, "Found device EMPTY at position 0 instead of position 6"));
  EXPECT_TRUE(has(result.err, "Backup of FAIL failed: timeout"));
  EXPECT_TRUE(has(result.err, "decoding base64 failed, err :illegal base64 data at input byte 8"));
  EXPECT_TRUE(has(result.err, "Device DOWN (root) was skipped due to connection state: down"));

  auto backup = backupIn(out.path());
  EXPECT_EQ(backup.conf.size(), 3u);
  EXPECT_EQ(backup.xml.size(), 3u);
  EXPECT_EQ(backup.conf["PLAIN"], sim.config("root", "PLAIN").value());
  EXPECT_EQ(backup.conf["BIG"], sim.config("root", "BIG").value());
  EXPECT_EQ(backup.conf["BIG"].size(), 300000u);
  EXPECT_EQ(backup.conf["TEXT"], "config system\nend\n");
  EXPECT_TRUE(has(result.err, "failed 3, changed 0, unchanged 0, first backups 3")) << result.err;
}

TEST_F(GetConfigsTest, MetadataFileByteForByte) {
  Fleet fleet;
  fleet.adom("root");
  // Name and hostname carry an ampersand, quotes and angle brackets, so the metadata must escape
  // them. The file name keeps the device name as it is, with its space and quotes.
  auto record = deviceRecord("R&D \"edge\"");
  record["hostname"] = "edge<1>";
  record["sn"] = "VX100F0000000042";
  record["ip"] = "198.51.100.7";
  record["platform_str"] = "VX-100F";
  fleet.device("root", record);
  SimServer sim(fleet);
  // The clock is read on both sides of the run because the exact second of the download cannot be
  // known. The time in the metadata must lie between the two, ends included.
  const std::time_t before = std::time(nullptr);
  auto result = run(sim, {});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(result.status, 0) << result.err;

  auto backup = backupIn(out.path());
  ASSERT_EQ(backup.xml.size(), 1u);
  const std::string& xml = backup.xml.begin()->second;
  const std::string& file = backup.file.begin()->second;
  EXPECT_EQ(file.substr(0, 16), "root-R&D \"edge\"-");
  // The 12 is the length of the opening tag, so `open` points at the first digit, and the number
  // ends at the next angle bracket.
  auto open = xml.find("<downloaded>") + 12;
  std::time_t downloaded = std::stoll(xml.substr(open, xml.find('<', open) - open));
  EXPECT_GE(downloaded, before);
  EXPECT_LE(downloaded, after);
  char stamp[16];
  // The stamp is rebuilt from the metadata's own time, as month, day, two-digit year, hour, minute
  // and second in local time. File name and metadata must thus come from one and the same moment:
  // two clock readings could straddle a second and fail the comparison.
  std::tm local{};
  localtime_r(&downloaded, &local);
  std::strftime(stamp, sizeof stamp, "%m%d%y%H%M%S", &local);
  EXPECT_EQ(file, std::string("root-R&D \"edge\"-") + stamp + ".conf");

  // The expected hash is taken from the configuration the simulator served, not from the file
  // written, so a configuration altered on its way to disk would not go unnoticed. The expected
  // text also ends without a line break after the closing tag.
  std::string config = sim.config("root", "R&D \"edge\"").value();
  EXPECT_EQ(xml,
            "<orvane ip=\"127.0.0.1\" sn=\"ORVVM0000000001\" hostname=\"orv-lab-01\">\n"
            " <name>R&amp;D &#34;edge&#34;</name>\n"
            " <adom>root</adom>\n"
            " <sn>VX100F0000000042</sn>\n"
            " <platform>VX-100F</platform>\n"
            " <ip>198.51.100.7</ip>\n"
            " <hostname>edge&lt;1&gt;</hostname>\n"
            " <downloaded>" +
                std::to_string(downloaded) +
                "</downloaded>\n"
                " <sha1>" +
                testing_support::sha1Hex(config).value() +
                "</sha1>\n"
                "</orvane>");
}

// A slash in the device name would turn the file name into a path below a folder root-a. The run
// must neither create that folder nor write elsewhere: it reports the device as failed and goes on
// to save OK1, which was in the same batch.
TEST_F(GetConfigsTest, DeviceNameWithSlashWritesNothingForIt) {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("a/b")).device("root", deviceRecord("OK1"));
  SimServer sim(fleet);
  auto result = run(sim, {});
  ASSERT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(has(result.err,
                  "Fail to save backup configuration error: fail to write config to "
                  "file root-a/b-"));
  // No metadata is attempted for a configuration that was not written.
  EXPECT_FALSE(has(result.err, "Fail to save metadata file error"));
  auto backup = backupIn(out.path());
  EXPECT_EQ(backup.conf.size(), 1u);
  EXPECT_TRUE(backup.conf.count("OK1"));
  EXPECT_FALSE(fs::exists(out / "root-a"));
}

TEST_F(GetConfigsTest, Selection) {
  Fleet fleet;
  fleet.adom("root");
  for (const char* name : {"FW1", "FW10", "BRANCH-FW1", "FW[1", "OTHER"}) {
    auto record = deviceRecord(name);
    // Serial numbers are derived from the names, so the -sn cases can be read off the same list:
    // SN-FW10 belongs to FW10.
    record["sn"] = std::string("SN-") + name;
    fleet.device("root", record);
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> selected;
    int regexErrors;
  };
  // Patterns are searched for anywhere in the name: FW1 also finds FW10 and BRANCH-FW1 unless it
  // is anchored. FW[1 is no valid expression, so it is reported once for the whole run, not once
  // per device, and then looked for as plain text. An empty -device counts as not given, which
  // lets -sn decide alone.
  const Case cases[] = {
      {{}, {"FW1", "FW10", "BRANCH-FW1", "FW[1", "OTHER"}, 0},
      {{"-device", "FW1"}, {"FW1", "FW10", "BRANCH-FW1"}, 0},
      {{"-device", "^FW1$"}, {"FW1"}, 0},
      {{"-device", "FW[1"}, {"FW[1"}, 1},
      {{"-sn", "SN-FW10"}, {"FW10"}, 0},
      {{"-sn", "-FW1$"}, {"FW1", "BRANCH-FW1"}, 0},
      {{"-device", "", "-sn", "OTHER"}, {"OTHER"}, 0},
      {{"-device", "NOTHING"}, {}, 0},
  };
  SimServer sim(fleet);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // One simulator serves all the cases and keeps recording, so without this the requests of
    // earlier cases would be counted again.
    sim.clearRequests();
    auto result = run(sim, c.args);
    // A selection that matches nothing is an error, status 1, and sends no proxy request. This
    // differs from a selection of offline devices, which still sends one and ends with 0.
    ASSERT_EQ(result.status, c.selected.empty() ? 1 : 0) << result.err;
    auto batches = proxyTargets(sim);
    ASSERT_EQ(batches.size(), c.selected.empty() ? 0u : 1u);
    if (!c.selected.empty()) {
      EXPECT_EQ(batches[0], c.selected);
    }
    EXPECT_EQ(count(result.err, "Regex error: "), c.regexErrors) << result.err;
  }
}

TEST_F(GetConfigsTest, OnlyTheGivenAdom) {
  Fleet fleet;
  // The third ADOM has no devices. It is still asked for its device list, and its empty answer
  // must not end the run.
  fleet.adom("root").adom("branch").adom("empty");
  fleet.device("root", deviceRecord("R1")).device("branch", deviceRecord("B1"));
  SimServer sim(fleet);

  auto all = run(sim, {});
  ASSERT_EQ(all.status, 0) << all.err;
  // Devices of different ADOMs share a batch: R1 and B1 are both targets of one request, not of
  // one request per ADOM.
  EXPECT_EQ(proxyTargets(sim), (std::vector<std::vector<std::string>>{{"R1", "B1"}}));
  EXPECT_EQ(sim.requests("/dvmdb/adom/empty/device").size(), 1u);
  EXPECT_EQ(backupIn(out.path(), "branch").conf.size(), 1u);

  sim.clearRequests();
  auto one = run(sim, {}, {"-adom", "branch"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(proxyTargets(sim), (std::vector<std::vector<std::string>>{{"B1"}}));
  // With -adom given, neither the list of ADOMs nor the devices of another ADOM are asked for. The
  // earlier clearRequests is what makes these checks speak of the second run alone.
  EXPECT_TRUE(sim.requests("/dvmdb/adom").empty());
  EXPECT_TRUE(sim.requests("/dvmdb/adom/root/device").empty());
}

// A device list that cannot be requested at all ends the run with the
// request's own message, with or without -adom.
TEST_F(GetConfigsTest, UnrequestableDeviceListEndsTheRun) {
  for (const std::vector<std::string>& global :
       {std::vector<std::string>{}, std::vector<std::string>{"-adom", "root"}}) {
    Fleet fleet;
    fleet.adom("root").device("root", deviceRecord("R1"));
    // The simulator drops the connection when this device list is asked for, so there is no answer
    // with an error code to report, only a failed request.
    fleet.fault({{"url", "/dvmdb/adom/root/device"}, {"action", "close"}});
    SimServer sim(fleet);

    auto result = run(sim, {}, global);
    // The number shows which round failed: 0 arguments without -adom, 2 with it.
    SCOPED_TRACE(global.size());
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(has(result.err, "] List device error : impossible to send request: send failed: "))
        << result.err;
    // The request's message must stand by itself: these two phrases would mean that a caller had
    // wrapped or repeated it. The session was already open when the list failed, so one logout is
    // still due.
    EXPECT_FALSE(has(result.err, "list devices error")) << result.err;
    EXPECT_FALSE(has(result.err, "error to get list")) << result.err;
    EXPECT_TRUE(sim.requests("/sys/proxy/json").empty());
    EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
  }
}

TEST_F(GetConfigsTest, OutputDirectory) {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1"));
  SimServer sim(fleet);
  fs::create_directory(out / "sub");
  TempDir elsewhere;

  struct Case {
    std::string dir;
    fs::path where;  // empty: the run fails
  };
  // Relative folders start from the run's working directory, `out`. A missing folder is not
  // created but ends the run, and an empty value is an error as well, not another way to name the
  // current folder.
  const Case cases[] = {
      {".", out.path()},
      {"./sub", out / "sub"},
      {elsewhere.path().string(), elsewhere.path()},
      {"missing/dir", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto result = run(sim, {"-directory", c.dir});
    if (c.where.empty()) {
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(has(result.err, "fail to change output dir to '" + c.dir + "', error: "))
          << result.err;
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(backupIn(c.where).conf.size(), 1u);
    for (const auto& entry : fs::directory_iterator(c.where)) {
      if (entry.path().extension() == ".conf") fs::remove(entry.path());
    }
  }
}

TEST_F(GetConfigsTest, ServerIdentityWithoutSerialNumber) {
  Fleet fleet;
  // Takes the attribute out of the server's own description before the simulator starts. The
  // serial number only goes into the metadata header, so the run logs its absence, writes an empty
  // sn and still backs up the device.
  fleet.value()["server"].as_object().erase("Serial Number");
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1"));
  SimServer sim(fleet);
  auto result = run(sim, {});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(has(result.err, "OrvInfo does not contain string 'sn' attribute."));
  auto backup = backupIn(out.path());
  ASSERT_EQ(backup.xml.size(), 1u);
  EXPECT_TRUE(
      backup.xml["FW1"].starts_with("<orvane ip=\"127.0.0.1\" sn=\"\" hostname=\"orv-lab-01\">\n"));
}

TEST_F(GetConfigsTest, OptionErrors) {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1"));
  SimServer sim(fleet);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  // Status 1 stands for options that exclude each other, 2 for a value or flag that is refused,
  // and 0 for help that was asked for. The "invalid value" entries stop after the colon and leave
  // the parser's reason open. The others run to the end of the usage text.
  const Case cases[] = {
      {{"-device", "a", "-sn", "b"},
       1,
       "Parameters -device and -sn are mutually exclusive!\n\n" + kUsage},
      {{"-size", "0"}, 2, "Parameter -size must be at least 1!\n\n" + kUsage},
      {{"-size", "-2"}, 2, "Parameter -size must be at least 1!\n\n" + kUsage},
      {{"-h"}, 0, kLong + "\n\n" + kUsage},
      {{"-size", "x"}, 2, "invalid value \"x\" for flag -size: "},
      {{"-parallel", "0"}, 2, "Parameter -parallel must be at least 1!\n\n" + kUsage},
      {{"-parallel", "x"}, 2, "invalid value \"x\" for flag -parallel: "},
      {{"-keep", "-1"}, 2, "Parameter -keep must not be negative!\n\n" + kUsage},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + kLong + "\n\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto result = run(sim, c.args);
    EXPECT_EQ(result.status, c.status);
    // The login's log lines come first; the option text follows them.
    auto start = result.err.find(c.errStart.substr(0, 20));
    // The first 20 characters serve to find the text behind the login's log lines. The full text
    // is then compared from there, so a mismatch shows both versions rather than just "not found".
    ASSERT_NE(start, std::string::npos) << result.err;
    EXPECT_EQ(result.err.substr(start, c.errStart.size()), c.errStart);
  }
  // Covers all the runs above, since the simulator's record was never cleared: a refused option
  // must stop the command before any configuration is asked for, even though the login has already
  // taken place.
  EXPECT_TRUE(sim.requests("/sys/proxy/json").empty());
}

// The end-of-run summary and the exit status: connected devices not saved
// make the run fail, offline ones do not.
TEST_F(GetConfigsTest, SummaryAndStatusOfPartialFailures) {
  struct Case {
    const char* name;
    bool htmlProxy;
    std::vector<std::pair<std::string, std::string>> devices;  // name, conn_status
    int status;
    const char* summary;
  };
  const Case cases[] = {
      {"AllSaved",
       false,
       {{"A", "up"}, {"B", "up"}},
       0,
       "selected 2, saved 2, not connected 0, failed 0, changed 0, unchanged 0, first backups 2"},
      {"OfflineOnlySkipped",
       false,
       {{"A", "up"}, {"B", "down"}},
       0,
       "selected 2, saved 1, not connected 1, failed 0, changed 0, unchanged 0, first backups 1"},
      {"EveryProxyRequestHtml500",
       true,
       {{"A", "up"}, {"B", "up"}, {"C", "down"}},
       1,
       "selected 3, saved 0, not connected 1, failed 2, changed 0, unchanged 0, first backups 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Fleet fleet;
    fleet.adom("root");
    for (const auto& [name, conn] : c.devices) fleet.device("root", deviceRecord(name, conn));
    if (c.htmlProxy) {
      // No "times" is given, so the fault answers each proxy request, not just the first. HTML
      // with status 500 is no JSON at all, and the run has to count the batch as failed and carry
      // on.
      fleet.fault({{"url", "/sys/proxy/json"},
                   {"action", "raw"},
                   {"http_status", 500},
                   {"content_type", "text/html"},
                   {"body", "<html><body>Internal Server Error</body></html>"}});
    }
    SimServer sim(fleet);
    auto args = loginArgs(sim);
    // One device per batch makes requests and devices equal in number, which the last check of the
    // loop relies on. An offline device has its request too: three devices, one of them down, give
    // three requests.
    args.insert(args.end(), {"getConfigs", "-size", "1"});
    RunOptions options;
    options.cwd = dir.path();
    auto result = runZuvedur(args, options);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(count(result.err, "] Backup summary: "), 1) << result.err;
    // The line break at the end is part of the check: the summary must stop there, without the
    // "ADOMs not listed" part that is added when a device list was refused.
    EXPECT_TRUE(has(result.err, std::string("] Backup summary: ") + c.summary + "\n"))
        << result.err;
    // Every batch was tried, also after a failed one.
    EXPECT_EQ(sim.requests("/sys/proxy/json").size(), c.devices.size());
  }
}

// Configuration files that cannot be written (a directory stands where the
// file would go) leave no metadata file behind and fail the run.
TEST_F(GetConfigsTest, NoMetadataWithoutItsConfiguration) {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1"));
  SimServer sim(fleet);
  // Block every stamp of the next minute for FW1.
  const std::time_t now = std::time(nullptr);
  // The second in which the run will write is unknown beforehand, so each of the next 60 gets a
  // directory under the name the configuration would have. A run that took longer than that to
  // reach its write would find a free name and fail the test.
  for (int s = 0; s < 60; ++s) {
    std::time_t when = now + s;
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%m%d%y%H%M%S", &local);
    fs::create_directory(out / ("root-FW1-" + std::string(stamp) + ".conf"));
  }
  auto result = run(sim, {});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(has(result.err, "Fail to save backup configuration error: fail to write config"));
  EXPECT_TRUE(has(result.err, "failed 1,")) << result.err;
  // Anything that is not one of the planted directories is a leftover: a metadata file without its
  // configuration, or a temporary file.
  for (const auto& entry : fs::directory_iterator(out.path())) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order, and callers compare whole lists or pick a file by its
  // index. Sorting is by name, and as stamps start with the month, this is the order of time only
  // within one year.
  std::sort(names.begin(), names.end());
  return names;
}

// The metadata file of a pair, as the tool writes it for the default server.
std::string metadataXml(const std::string& adom, const std::string& device, long long downloaded,
                        const std::string& sha1) {
  // Serial number, platform, address and hostname stay empty. Names are put in as they are,
  // without escaping, so devices and ADOMs passed here must not hold characters that XML reserves.
  return "<orvane ip=\"127.0.0.1\" sn=\"ORVVM0000000001\" hostname=\"orv-lab-01\">\n <name>" +
         device + "</name>\n <adom>" + adom +
         "</adom>\n <sn></sn>\n <platform></platform>\n <ip></ip>\n <hostname></hostname>\n "
         "<downloaded>" +
         std::to_string(downloaded) + "</downloaded>\n <sha1>" + sha1 + "</sha1>\n</orvane>";
}

// An earlier pair in the folder: `config` and its metadata.
void writePair(const fs::path& dir, const std::string& adom, const std::string& device,
               const std::string& stamp, long long downloaded, const std::string& config) {
  // The stamp and the Downloaded time are given separately and not checked against each other, so
  // the caller has to keep them in step: 010125000000 goes with 1735689600, midnight UTC on the
  // first of January 2025.
  const std::string stem = adom + "-" + device + "-" + stamp;
  writeFile(dir / (stem + ".conf"), config);
  // The hash is that of the configuration just written, which makes the pair an intact one. A test
  // that wants a damaged pair changes or removes the .conf afterwards and leaves this file alone.
  writeFile(dir / (stem + ".xml"),
            metadataXml(adom, device, downloaded, testing_support::sha1Hex(config).value()));
}

// Moves the pairs a run wrote (the files not in `before`) back in time: the
// stamp of their names becomes `stamp` and their Downloaded time
// `downloaded`, as if that run had been then. Runs need no second apart.
void ageNewPairs(const fs::path& dir, const std::vector<std::string>& before,
                 const std::string& stamp, long long downloaded) {
  for (const auto& name : filesIn(dir)) {
    if (std::find(before.begin(), before.end(), name) != before.end()) continue;
    if (!name.ends_with(".conf") && !name.ends_with(".xml")) continue;  // a report, say
    const std::size_t dot = name.rfind('.');
    std::string aged = name;
    // The stamp is the twelve characters before the last dot. In root-FW1-060725101112.conf the
    // dot is at 21, so replacement starts at 9, just behind the hyphen.
    aged.replace(dot - 12, 12, stamp);
    if (name.ends_with(".xml")) {
      // Name and metadata have to move together, since a pair whose two times disagree would no
      // longer look like one the tool wrote. The configuration itself is not touched, so the hash
      // stays right.
      std::string xml = readFile(dir / name);
      const auto open = xml.find("<downloaded>") + 12;
      xml.replace(open, xml.find('<', open) - open, std::to_string(downloaded));
      writeFile(dir / name, xml);
    }
    // Renaming replaces a file that already has the aged name. Each call on a folder therefore
    // needs a stamp not used there before, or an earlier pair would be lost.
    fs::rename(dir / name, dir / aged);
  }
}

// Two runs with FW2's configuration changed in between: the second run says
// what changed, and -only-changed writes only the changed pair.
TEST_F(GetConfigsTest, SecondRunReportsChanges) {
  for (bool onlyChanged : {false, true}) {
    SCOPED_TRACE(onlyChanged ? "only-changed" : "all");
    // Each round starts from an empty folder. In a shared one the second round's first run would
    // find earlier pairs and no longer report first backups.
    TempDir dir;
    Fleet fleet;
    fleet.adom("root");
    fleet.device("root", deviceRecord("FW1")).device("root", deviceRecord("FW2"));
    SimServer sim(fleet);
    auto runIn = [&](std::vector<std::string> extra) {
      auto args = loginArgs(sim);
      args.push_back("getConfigs");
      args.insert(args.end(), extra.begin(), extra.end());
      RunOptions options;
      options.cwd = dir.path();
      return runZuvedur(args, options);
    };
    auto first = runIn({});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(has(first.err, "] Device FW1 (root): first backup\n"));
    EXPECT_TRUE(has(first.err, "] Device FW2 (root): first backup\n"));
    ASSERT_EQ(filesIn(dir.path()).size(), 4u);
    const std::string firstStamp = "010125000000";
    const std::string firstStampFw2 = firstStamp;
    ageNewPairs(dir.path(), {}, firstStamp, 1735689600);

    // Changes the device in the running simulator, between the two runs. FW1 is left alone and is
    // the one to be reported as unchanged.
    sim.updateDevice("root", "FW2", {{"_sim", {{"config_text", "config system global\nend\n"}}}});
    auto second =
        runIn(onlyChanged ? std::vector<std::string>{"-only-changed"} : std::vector<std::string>{});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(has(second.err, "] Device FW1 (root): unchanged since " + firstStamp + "\n"))
        << second.err;
    EXPECT_TRUE(has(second.err, "] Device FW2 (root): changed since " + firstStampFw2 + "\n"))
        << second.err;
    EXPECT_TRUE(has(second.err, onlyChanged ? "saved 1, not connected 0, failed 0, changed 1, "
                                              "unchanged 1, first backups 0"
                                            : "saved 2, not connected 0, failed 0, changed 1, "
                                              "unchanged 1, first backups 0"))
        << second.err;
    auto files = filesIn(dir.path());
    // Four files from the first run, and then either both pairs again, 4 + 4 = 8, or just FW2's, 4
    // + 2 = 6. FW2 has four files in both cases.
    EXPECT_EQ(files.size(), onlyChanged ? 6u : 8u);
    int fw2 = 0;
    for (const auto& name : files) fw2 += name.starts_with("root-FW2-") ? 1 : 0;
    EXPECT_EQ(fw2, 4);
    // The newest FW2 configuration is the new one.
    EXPECT_EQ(readFile(dir / files[onlyChanged ? 4 : 6]), "config system global\nend\n");
  }
}

// -keep 2 after four runs: the two newest pairs of each device stay; files
// the tool did not name, and metadata it cannot read, stay untouched.
TEST_F(GetConfigsTest, KeepLeavesTheNewestPairs) {
  Fleet fleet;
  fleet.adom("root");
  // The second name begins with the first one and a hyphen, so a retention that went by file name
  // prefix would take root-FW1-b files for those of FW1 and delete too many.
  fleet.device("root", deviceRecord("FW1")).device("root", deviceRecord("FW1-b"));
  SimServer sim(fleet);
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"notes.txt", "keep me"},
      {"root-FW1-notastamp1.conf", "not ours"},
      {"root-FW1-010203040506.xml", "<orvane><name>FW1</name>"},            // malformed
      {"other.xml", "<orvane><name>FW1</name><adom>root</adom></orvane>"},  // foreign
  };
  for (const auto& [name, content] : foreign) writeFile(out / name, content);

  // Each device's file names carry the second its own pair was written, so
  // the two devices of one run may differ by a second: stamps per device.
  const std::vector<std::string> devices = {"FW1", "FW1-b"};
  // Stamps are appended after each run, once it has been aged, so index i is the stamp of run i
  // even when that run's files have since been deleted.
  std::map<std::string, std::vector<std::string>> stamps;
  auto collectStamps = [&] {
    for (const auto& name : filesIn(out.path())) {
      for (const auto& device : devices) {
        const std::string prefix = "root-" + device + "-";
        if (!name.starts_with(prefix) || !name.ends_with(".conf")) continue;
        const std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - 5);
        // Sorts out names that merely share the prefix. For FW1 the file of FW1-b leaves "b-" and
        // the digits, 14 characters, and the planted notastamp1 leaves 10. Only twelve digits are
        // a stamp.
        if (stamp.size() != 12 || !std::all_of(stamp.begin(), stamp.end(), ::isdigit)) continue;
        auto& seen = stamps[device];
        if (std::find(seen.begin(), seen.end(), stamp) == seen.end()) seen.push_back(stamp);
      }
    }
  };
  for (int i = 0; i < 4; ++i) {
    const auto before = filesIn(out.path());
    auto result = run(sim, {"-keep", "2"}, {"-loglevel", "debug"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Puts each run on a day of its own: run 0 becomes 011025000000 with nine days added to the
    // first of January, run 1 the day after, and so on. The order of age is then certain, however
    // fast the runs follow each other.
    ageNewPairs(out.path(), before, "01" + std::to_string(10 + i) + "25000000",
                1735689600 + 86400LL * (9 + i));
    if (i == 0) {
      EXPECT_TRUE(has(result.err, "] Ignoring file root-FW1-010203040506.xml: ")) << result.err;
      EXPECT_TRUE(has(result.err, "] Ignoring file other.xml: ")) << result.err;
    }
    // With two pairs kept, run 2 has already removed the pair of run 0, so run 3 removes that of
    // run 1. The two matches are its .conf and its .xml.
    if (i == 3) {
      // The pairs of the second run go, one INFO line per file.
      EXPECT_EQ(
          count(result.err, "] Deleted old backup of device FW1: root-FW1-" + stamps["FW1"][1]), 2)
          << result.err;
    }
    collectStamps();
  }
  std::vector<std::string> expected;
  for (const auto& [name, content] : foreign) expected.push_back(name);
  for (const auto& device : devices) {
    ASSERT_EQ(stamps[device].size(), 4u) << "four distinct runs of " << device;
    // Runs 2 and 3 are the two newest of the four, so their pairs are the ones expected beside the
    // foreign files.
    for (std::size_t i = 2; i < 4; ++i) {
      expected.push_back("root-" + device + "-" + stamps[device][i] + ".conf");
      expected.push_back("root-" + device + "-" + stamps[device][i] + ".xml");
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(filesIn(out.path()), expected);
  for (const auto& [name, content] : foreign) EXPECT_EQ(readFile(out / name), content);
}

// The folder names with every stamp this run wrote shown as "NEW", so that
// a table can say which files a run leaves without knowing the time.
std::vector<std::string> filesAfterRun(const fs::path& dir,
                                       const std::vector<std::string>& before) {
  std::vector<std::string> names;
  for (std::string name : filesIn(dir)) {
    if (std::find(before.begin(), before.end(), name) == before.end()) {
      // Takes for granted that each new file has a stamp before its extension. It does not fit
      // runs that also write a report or a diff into the folder, whose short names have no twelve
      // characters to replace.
      name.replace(name.rfind('.') - 12, 12, "NEW");
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What an admin restores from: damaged answers are no backup, -only-changed
// and -keep trust only intact pairs, two devices never share a file, and one
// ADOM's failure stays in that ADOM. Each case: a fleet, the pairs already in
// the folder, a run, and what the folder holds after it.
TEST_F(GetConfigsTest, ArchiveSoundness) {
  const std::string good = "#config-version=VX100F\nconfig system global\nend\n";
  const std::string bad = std::string("c\xff") + "\xfe";  // not UTF-8
  struct Case {
    const char* name;
    // Receives an empty fleet and adds the ADOMs, devices and faults of the case. The simulator
    // starts only after it has been applied.
    std::function<void(Fleet&)> fleet;
    // May be left empty for a case that starts with an empty folder. The loop tests for that,
    // since calling an empty std::function throws.
    std::function<void(const fs::path&)> folder;  // the pairs of earlier runs
    std::vector<std::string> args;
    int status;
    std::vector<std::string> logs;  // each in the log
    std::string summary;
    std::vector<std::string> files;  // the folder afterwards; NEW: this run's stamp
  };
  // A damaged answer for DEV beside a good one for OK, with DEV's last good
  // pair in the folder and -keep 1.
  auto damaged = [&](json::object sim) {
    // The answer and the good text are captured by copy, because this function is called later
    // from the table, when the parameter it came from no longer exists.
    return [sim, good](Fleet& f) {
      f.adom("root");
      f.device("root", withConfig(deviceRecord("DEV"), sim));
      f.device("root", withConfig(deviceRecord("OK"), {{"config_text", good}}));
    };
  };
  auto devPair = [&](const fs::path& dir) {
    writePair(dir, "root", "DEV", "010125000000", 1735689600, good);
  };
  // DEV's old pair must still be there although -keep 1 was given: a damaged answer yields no new
  // backup, so nothing may push the last good one out. OK, from the same batch, gets its pair as
  // usual.
  const std::vector<std::string> damagedFiles = {"root-DEV-010125000000.conf",
                                                 "root-DEV-010125000000.xml", "root-OK-NEW.conf",
                                                 "root-OK-NEW.xml"};
  const std::string damagedSummary =
      "selected 2, saved 1, not connected 0, failed 1, changed 0, unchanged 0, first backups 1";
  // Serves the same text the planted pairs hold, so a run that compares with an intact one finds
  // no change. Where a case expects "changed", the state of the folder is the cause.
  auto oneDevice = [&](Fleet& f) {
    f.adom("root");
    f.device("root", withConfig(deviceRecord("FW1"), {{"config_text", good}}));
  };
  const Case cases[] = {
      {"Base64 fault",
       damaged({{"config", "QUJDREVG*UJD"}}),
       devPair,
       {"-keep", "1"},
       1,
       {"] decoding base64 failed, err :illegal base64 data at input byte 8\n",
        "] Device DEV (root): configuration not saved: its Base64 text is damaged: illegal base64 "
        "data at input byte 8\n"},
       damagedSummary,
       damagedFiles},
      {"empty after decoding",
       damaged({{"config", "\n"}}),
       devPair,
       {"-keep", "1"},
       1,
       {"] Device DEV (root): configuration not saved: it is empty after decoding\n"},
       damagedSummary,
       damagedFiles},
      {"response an object",
       damaged({{"config", {{"config", "system"}}}}),
       devPair,
       {"-keep", "1"},
       1,
       {"] Device DEV (root): configuration not saved: its \"response\" is not a text\n"},
       damagedSummary,
       damagedFiles},
      {"response missing",
       damaged({{"backup_status", {{"code", 0}, {"message", "OK"}}}}),
       devPair,
       {"-keep", "1"},
       1,
       {"] Device DEV (root): configuration not saved: the answer holds no \"response\" text\n"},
       damagedSummary,
       damagedFiles},
      {"-only-changed, newest configuration deleted",
       oneDevice,
       [&](const fs::path& dir) {
         // This older pair is intact and equal to what the device answers. The run must still not
         // call the configuration unchanged because of it: the newest backup counts, and its
         // configuration is gone.
         writePair(dir, "root", "FW1", "010125000000", 1735689600, good);
         writePair(dir, "root", "FW1", "010225000000", 1735776000, good);
         fs::remove(dir / "root-FW1-010225000000.conf");
       },
       {"-only-changed"},
       0,
       {"] Device FW1 (root): changed, the earlier copy 010225000000 is missing or damaged "
        "(configuration missing)\n"},
       "selected 1, saved 1, not connected 0, failed 0, changed 1, unchanged 0, first backups 0",
       {"root-FW1-010125000000.conf", "root-FW1-010125000000.xml", "root-FW1-010225000000.xml",
        "root-FW1-NEW.conf", "root-FW1-NEW.xml"}},
      {"-only-changed, newest configuration truncated",
       oneDevice,
       [&](const fs::path& dir) {
         writePair(dir, "root", "FW1", "010225000000", 1735776000, good);
         // Ten bytes are left while the metadata still has the hash of the whole text. The
         // mismatch alone shows the damage, as both files exist and can be read.
         writeFile(dir / "root-FW1-010225000000.conf", good.substr(0, 10));
       },
       {"-only-changed"},
       0,
       {"] Device FW1 (root): changed, the earlier copy 010225000000 is missing or damaged "
        "(configuration damaged)\n"},
       "selected 1, saved 1, not connected 0, failed 0, changed 1, unchanged 0, first backups 0",
       {"root-FW1-010225000000.conf", "root-FW1-010225000000.xml", "root-FW1-NEW.conf",
        "root-FW1-NEW.xml"}},
      {"-keep 1, a future-dated pair and a damaged one",
       oneDevice,
       [&](const fs::path& dir) {
         // Dated far ahead, this pair would outrank the one now written, and -keep 1 would then
         // delete the new backup. Ranked below it, it is the one to go. It is intact, though, so
         // the run compares with it and reports the configuration as unchanged.
         writePair(dir, "root", "FW1", "010168000000", 3061152000, good);  // 2067
         writePair(dir, "root", "FW1", "010125000000", 1735689600, good);
         // An emptied configuration makes this pair damaged. It neither fills the single place
         // that -keep 1 grants nor is deleted, so both its files stay.
         writeFile(dir / "root-FW1-010125000000.conf", "");
       },
       {"-keep", "1"},
       0,
       {"] Device FW1 (root): backups dated after this run's own (clock skew), ranked below it: "
        "[010168000000]\n",
        "] Device FW1 (root): earlier backups not intact, kept out of retention: [010125000000 "
        "(configuration damaged)]\n",
        "] Deleted old backup of device FW1: root-FW1-010168000000.conf\n"},
       "selected 1, saved 1, not connected 0, failed 0, changed 0, unchanged 1, first backups 0",
       {"root-FW1-010125000000.conf", "root-FW1-010125000000.xml", "root-FW1-NEW.conf",
        "root-FW1-NEW.xml"}},
      {"colliding names",
       [&](Fleet& f) {
         // ADOM and device are joined by a hyphen, which both may contain: root with x-y and
         // root-x with y both give root-x-y. The device that comes first keeps the name, and the
         // second counts as failed.
         f.adom("root").adom("root-x");
         f.device("root", withConfig(deviceRecord("x-y"), {{"config_text", good}}));
         // The text differs from the other device's, so the check at the end of the loop would
         // notice if this configuration had replaced the first one under the shared name.
         f.device("root-x", withConfig(deviceRecord("y"), {{"config_text", "#other\n"}}));
       },
       {},
       {},
       1,
       {"] Device y (root-x) not saved: its files would be named \"root-x-y-<stamp>\" as those "
        "of device x-y (root) of this run\n"},
       "selected 2, saved 1, not connected 0, failed 1, changed 0, unchanged 0, first backups 1",
       {"root-x-y-NEW.conf", "root-x-y-NEW.xml"}},
      {"one ADOM refused, one device name not UTF-8",
       [&](Fleet& f) {
         f.adom("a").adom("b").adom("c");
         f.device("a", withConfig(deviceRecord("A1"), {{"config_text", good}}));
         f.device("b", withConfig(deviceRecord("B1"), {{"config_text", good}}));
         // The file name keeps the raw bytes of the device name, while the log shows them as \xff
         // and \xfe. The expected file list and the expected log line therefore spell the same
         // device differently.
         f.device("c", withConfig(deviceRecord(bad), {{"config_text", good}}));
         // The server refuses the list of ADOM b with an error code, unlike a dropped connection,
         // which would end the run. A1 and the device of c are still saved. B1 was never listed,
         // so it is missing from "selected" and shows up only as an ADOM not listed, which makes
         // the status 1.
         f.fault({{"method", "get"},
                  {"url", "/dvmdb/adom/b/device"},
                  {"code", -11},
                  {"message", "No permission for the resource"}});
       },
       {},
       {},
       1,
       {"] Cannot back up the devices of ADOM b: error status -11 : No permission for the "
        "resource\n",
        "] Saved device c\\xff\\xfe: c-c\\xff\\xfe-"},
       "selected 2, saved 2, not connected 0, failed 0, changed 0, unchanged 0, first backups 2, "
       "ADOMs not listed 1",
       {"a-A1-NEW.conf", "a-A1-NEW.xml", "c-" + bad + "-NEW.conf", "c-" + bad + "-NEW.xml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Fleet fleet;
    c.fleet(fleet);
    if (c.folder) c.folder(dir.path());
    // Taken after the planting and before the run, so a name outside this list was written by the
    // run. The stamps shown as NEW and the check of the new configurations both depend on it.
    const auto before = filesIn(dir.path());
    std::map<std::string, std::string> earlier;
    for (const auto& name : before) earlier[name] = readFile(dir / name);
    SimServer sim(fleet);
    auto args = withLogin(sim, {"getConfigs"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.cwd = dir.path();
    auto result = runZuvedur(args, options);
    EXPECT_EQ(result.status, c.status) << result.err;
    for (const auto& line : c.logs) EXPECT_TRUE(has(result.err, line)) << line << result.err;
    EXPECT_TRUE(has(result.err, "] Backup summary: " + c.summary + "\n")) << result.err;
    std::vector<std::string> expected = c.files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesAfterRun(dir.path(), before), expected);
    // What the run kept of the earlier files is untouched.
    for (const auto& [name, content] : earlier) {
      // Files that -keep removed are passed over here. Whether the right ones went is decided by
      // the list compared above.
      if (fs::exists(dir / name)) {
        EXPECT_EQ(readFile(dir / name), content) << name;
      }
    }
    // Every configuration file the run wrote is the good one, whole.
    for (const auto& name : filesIn(dir.path())) {
      if (!name.ends_with(".conf") ||
          std::find(before.begin(), before.end(), name) != before.end()) {
        continue;
      }
      const std::string content = readFile(dir / name);
      EXPECT_EQ(content, good) << name;
    }
  }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A fleet whose devices encrypt their secrets afresh on every export, as
// real devices do; CERT-FW's holds a private key as well.
Fleet reencryptingFleet() {
  Fleet fleet;
  // Has the simulator put new secrets into a configuration each time it is exported, so two
  // exports of an unchanged device differ in their bytes.
  fleet.set("backup", json::object{{"secrets", "fresh"}});
  fleet.adom("root");
  for (const char* name : {"FW1", "CERT-FW"}) {
    auto record = deviceRecord(name);
    record["_sim"] = json::object{{"config_size", 4000}};
    fleet.device("root", std::move(record));
  }
  return fleet;
}

// Nights without a real change: the bytes differ on every export, only in
// the encrypted secrets. Without -ignore-secrets each night writes again and
// says why; with it nothing is written; the diff stays empty either way.
TEST_F(GetConfigsTest, ReencryptedSecretsAloneAreNoChangeToReport) {
  SimServer sim(reencryptingFleet());
  // The dash sends the diff to standard output while the log goes to the error stream, so `out`
  // holds the diff and nothing else. A device without an earlier backup gives one line, not its
  // whole configuration.
  auto first = run(sim, {"-only-changed", "-diff", "-"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "new device: root/FW1\nnew device: root/CERT-FW\n");
  // The folder holds what was served, secrets and all.
  const Backup night1 = backupIn(out.path());
  for (const char* name : {"FW1", "CERT-FW"}) {
    // The comparison has to come before the next run, because another export brings new secrets
    // and the simulator's copy would no longer match the file.
    EXPECT_EQ(night1.conf.at(name), sim.config("root", name).value());
    // The loop variable is a plain character pointer, so one side is made a std::string to compare
    // the text and not the addresses. The private key accounts for CERT-FW's higher number, and
    // finding all tokens shows that the files are stored with their secrets.
    EXPECT_EQ(secretTokens(night1.conf.at(name)).size(), name == std::string("FW1") ? 2u : 23u)
        << name;
  }
  ageNewPairs(out.path(), {}, "010125000000", 1735689600);

  const auto before = filesIn(out.path());
  auto second = run(sim, {"-only-changed", "-diff", "-", "-report", "r.json"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "");
  // Without -ignore-secrets the differing bytes count as a change even under -only-changed, so
  // both pairs are written again: 2 × 2 files, plus r.json.
  EXPECT_EQ(filesIn(out.path()).size(), before.size() + 4 + 1) << "both pairs and the report";
  EXPECT_EQ(countLines(second.err,
                       "] 2 configurations differed from their last backup only in "
                       "their encrypted secrets (encrypted afresh on every export); "
                       "-ignore-secrets counts them as unchanged"),
            1u)
      << second.err;
  auto report = json::parse(readFile(out / "r.json"));
  for (const auto& record : report.at("records").as_array()) {
    EXPECT_EQ(record.at("outcome"), "saved");
    EXPECT_EQ(record.at("only_secrets_differ"), true);
  }

  ageNewPairs(out.path(), before, "010225000000", 1735776000);
  // Includes r.json, which the third run writes again under the same name. Equal lists afterwards
  // mean that no new pair was added.
  const auto settled = filesIn(out.path());
  auto third = run(sim, {"-only-changed", "-ignore-secrets", "-diff", "-", "-report", "r.json"});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, "");
  EXPECT_EQ(filesIn(out.path()), settled);
  EXPECT_EQ(countLines(third.err, "): unchanged since 010225000000 but for its encrypted secrets"),
            2u)
      << third.err;
  // The hint that recommends -ignore-secrets would be pointless once the option is in use, so it
  // must be gone. The report still marks the record as differing in its secrets alone, although it
  // is counted as unchanged.
  EXPECT_EQ(countLines(third.err, "configurations differed"), 0u);
  report = json::parse(readFile(out / "r.json"));
  EXPECT_EQ(report.at("summary").at("unchanged"), 2);
  EXPECT_EQ(report.at("records").at(0).at("only_secrets_differ"), true);
}

// A real change beside re-encrypted secrets is written and diffed, with no
// secret of either export in the diff.
TEST_F(GetConfigsTest, RealChangeBesideReencryptedSecretsIsDiffedWithoutSecrets) {
  const std::string config =
      "config system admin\n    edit \"admin\"\n        set password ENC SH2" +
      std::string(60, 'A') + "\n    next\nend\nconfig system interface\n    edit \"port1\"\n" +
      "        set ip 192.0.2.1 255.255.255.0\n    next\nend\n";
  Fleet fleet;
  fleet.set("backup", json::object{{"secrets", "fresh"}});
  fleet.adom("root");
  auto record = deviceRecord("FW1");
  record["_sim"] = json::object{{"config_text", config}};
  fleet.device("root", std::move(record));
  SimServer sim(fleet);
  ASSERT_EQ(run(sim, {}).status, 0);
  // Kept now because the next run's export replaces the secrets. The check at the end needs the
  // tokens of both nights.
  const std::string night1 = sim.config("root", "FW1").value();
  ageNewPairs(out.path(), {}, "010125000000", 1735689600);

  std::string changed = config;
  changed.replace(changed.find("192.0.2.1"), 9, "192.0.2.9");
  sim.updateDevice("root", "FW1", {{"_sim", {{"config_text", changed}}}});
  auto second = run(sim, {"-only-changed", "-ignore-secrets", "-diff", "diff.txt"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string night2 = sim.config("root", "FW1").value();
  EXPECT_TRUE(has(second.err, "Device FW1 (root): changed since 010125000000")) << second.err;
  for (const auto& name : filesIn(out.path())) {
    // Skips the aged pair of the first run, so what is left is the second run's configuration. It
    // must hold the new export in full, secrets included: -ignore-secrets affects the comparison,
    // not what is stored.
    if (name.ends_with(".conf") && !has(name, "010125000000")) {
      EXPECT_EQ(readFile(out / name), night2) << name;
    }
  }
  EXPECT_EQ(readFile(out / "diff.txt"),
            "--- a/root/FW1.conf\n+++ b/root/FW1.conf\n"
            "@@ -5,6 +5,6 @@ config system admin\n"
            " end\n config system interface\n     edit \"port1\"\n"
            "-        set ip 192.0.2.1 255.255.255.0\n+        set ip 192.0.2.9 255.255.255.0\n"
            "     next\n end\n");
  for (const auto& token : secretTokens(night1 + night2)) {
    EXPECT_FALSE(has(readFile(out / "diff.txt"), token)) << token;
  }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Pairs already named with the stamps of this run's seconds (an earlier run
// of the same second, or of the hour the clocks repeat) are never replaced:
// the run takes the next free second's stamp and compares with them.
TEST_F(GetConfigsTest, TakenStampsAreNeverReplaced) {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1"));
  SimServer sim(fleet);
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> planted;
  // Plants pairs for the current second and the four after it, so the run meets a taken name as
  // long as it saves within that time. Each has its own text, which shows afterwards whether any
  // of them was overwritten or swapped.
  for (int s = 0; s < 5; ++s) {
    const std::time_t when = now + s;
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%m%d%y%H%M%S", &local);
    writePair(out.path(), "root", "FW1", stamp, when, "earlier " + std::to_string(s) + "\n");
    planted.push_back(stamp);
  }
  auto result = run(sim, {});
  ASSERT_EQ(result.status, 0) << result.err;
  for (std::size_t s = 0; s < planted.size(); ++s) {
    EXPECT_EQ(readFile(out / ("root-FW1-" + planted[s] + ".conf")),
              "earlier " + std::to_string(s) + "\n");
  }
  // One line in all, even if several seconds in a row were taken: the run names the stamp it
  // settled on, not each one it tried.
  EXPECT_EQ(countLines(result.err, "this one is named "), 1u) << result.err;
  EXPECT_TRUE(has(result.err, "Device FW1 (root): changed since ")) << result.err;
  // Five planted pairs and the new one: 2 × 5 + 2 = 12 files. A replaced pair would leave 10.
  EXPECT_EQ(filesIn(out.path()).size(), 2 * planted.size() + 2);
}

}  // namespace
}  // namespace e2e
