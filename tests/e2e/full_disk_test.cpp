// Files that cannot be written whole, end to end: the real zuvedur runs with
// a file-size limit (writes past it fail with EFBIG, as on a full disk) and
// must fail the run, name the file, and leave neither a half-written file
// nor a temporary one behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const fs::path kSource = ZUVEDUR_SOURCE_DIR;

// ADOM root with SMALL, whose configuration fits under the limit of its
// case, and BIG, whose configuration does not.
json::object backupFleet() {
  Fleet fleet;
  fleet.adom("root");
  json::object small = deviceRecord("SMALL");
  small["_sim"] = json::object{{"config_text", "config system global\nend\n"}};
  json::object big = deviceRecord("BIG");
  big["_sim"] = json::object{{"config_size", 20000}};
  fleet.device("root", small);
  fleet.device("root", big);
  return fleet.value();
}

json::object inventoryFleet() {
  Fleet fleet;
  fleet.adom("root");
  for (const char* name : {"FW1", "FW2", "FW3"}) fleet.device("root", deviceRecord(name));
  return fleet.value();
}

json::object sdwanFleet() {
  return json::parse(readFile(kSource / "demo/fleet-sdwan64.json")).as_object();
}

struct FullDiskCase {
  const char* name;
  json::object (*fleet)();
  Strings args;  // after the login; "@DIR@" stands for the output directory
  std::uint64_t fileSizeLimit;
  Strings errParts;   // each in stderr; "@DIR@" as above
  bool tablePrinted;  // stdout has the device table
  Strings filesLeft;  // regular expressions, one per file the run leaves, sorted
};

// gtest shows a case by its name in test listings.
void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.name; }

std::string expand(std::string text, const fs::path& dir) {
  for (auto at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at)) {
    text.replace(at, 5, dir.string());
  }
  return text;
}

class FullDiskTest : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDiskTest, FailsAndLeavesNoPartialFile) {
  const FullDiskCase& c = GetParam();
  SimServer sim(c.fleet());
  TempDir dir;
  Strings args;
  for (const auto& arg : c.args) args.push_back(expand(arg, dir.path()));
  RunOptions options;
  options.cwd = dir.path();
  options.fileSizeLimit = c.fileSizeLimit;
  auto run = runZuvedur(withLogin(sim, args), options);

  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_FALSE(run.timedOut);
  for (const auto& part : c.errParts) {
    EXPECT_NE(run.err.find(expand(part, dir.path())), std::string::npos) << part << "\n" << run.err;
  }
  // Only our own log lines: the workbook library's messages stay silent.
  for (const auto& line : lines(run.err)) {
    EXPECT_FALSE(line.starts_with("[ERROR]")) << line;
  }
  EXPECT_EQ(run.err.find("workbook_close()"), std::string::npos) << run.err;
  EXPECT_EQ(!run.out.empty(), c.tablePrinted) << run.out;
  if (c.tablePrinted) {
    EXPECT_NE(run.out.find("FW3"), std::string::npos) << run.out;
  }

  Strings left;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), c.filesLeft.size()) << ::testing::PrintToString(left);
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_TRUE(std::regex_match(left[i], std::regex(c.filesLeft[i]))) << left[i];
  }
  EXPECT_EQ(sim.requests("sys/logout").empty(), c.args.front() == "-session");
}

INSTANTIATE_TEST_SUITE_P(
    Files, FullDiskTest,
    ::testing::Values(
        // BIG's configuration fails; SMALL's pair is written and BIG gets no
        // metadata file.
        FullDiskCase{
            "Backup",
            backupFleet,
            {"getConfigs", "-directory", "@DIR@"},
            4096,
            {"Fail to save backup configuration error: fail to write config to file root-BIG-",
             ".conf, error: File too large",
             "] Backup summary: selected 2, saved 1, not connected 0, failed 1, "},
            false,
            {R"(root-SMALL-\d{12}\.conf)", R"(root-SMALL-\d{12}\.xml)"}},
        FullDiskCase{"Workbook",
                     inventoryFleet,
                     {"listDevices", "-excel", "@DIR@/devices.xlsx"},
                     4096,
                     {"] Impossible to export to Excel: impossible to save Excel file: "
                      "@DIR@/devices.xlsx: "},
                     true,
                     {}},
        FullDiskCase{
            "SdwanDocument",
            sdwanFleet,
            {"workaroundSDWAN70", "-collect", "-file", "@DIR@/sdwan.xml"},
            64,
            {"] fail to write SD-WAN config to file @DIR@/sdwan.xml, error: File too large"},
            false,
            {}},
        FullDiskCase{"SessionFile",
                     inventoryFleet,
                     {"-session", "@DIR@/session", "listDevices"},
                     0,
                     {"] Error creating session file @DIR@/session: File too large"},
                     false,
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
