/*
 * Writes real workbooks into a scratch directory and checks the outcome from outside: the declared
 * content type, the file mode, and which files exist afterwards. The fixture makes a fresh
 * directory for each test and supplies one packed row, which the export tests pass to the exporter
 * under different file names. The content type is read back with Python, independently of the code
 * under test. A last test, which needs no files, sends rows through the packed form and back.
 */
#include "orv-cli/inventory/xlsx_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Each test gets its own directory, so tests may count its entries or require it to be empty.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time apart.
    dir = fs::temp_directory_path() /
          ("zuvedur-export-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended early may have left a directory of the same name
    // behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The "[Content_Types].xml" part of a workbook, read with Python's zipfile.
  static std::string contentTypes(const fs::path& file) {
    // testzip() returns None when the checksums of all parts match. Otherwise the assert ends
    // Python with a non-zero status, which the pclose check below reports.
    std::string command =
        "/usr/bin/python3 -c 'import sys,zipfile; "
        "z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
        "sys.stdout.write(z.read(\"[Content_Types].xml\").decode())' '" +
        file.string() + "'";
    // Stays empty when the command cannot be started, so the caller's search for the content type
    // then fails.
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      std::array<char, 4096> buf;
      while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
      EXPECT_EQ(::pclose(pipe), 0);
    }
    return out;
  }

  fs::path dir;
  // The row has a numeric build and one secondary member, so the export deals with more than plain
  // text columns.
  std::deque<orvcli::PackedRow> rows{orvcli::PackedRow(orvlib::deviceRowOf(
      boost::json::parse(R"({"name":"FW1","sn":"S1","build":5,"ha_group_name":"c",)"
                         R"("ha_slave":[{"role":"slave","sn":"S2"}]})")
          .as_object(),
      "root"))};
};

TEST_F(ExportTest, EndingSelectsTheContentType) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
      {"a.xlsm", "application/vnd.ms-excel.sheet.macroEnabled.main+xml"},
      {"a.xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml"},
      {"a.xltm", "application/vnd.ms-excel.template.macroEnabled.main+xml"},
      {"a.xlam", "application/vnd.ms-excel.addin.macroEnabled.main+xml"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    auto saved = orvcli::exportToExcel(rows, (dir / name).string(), false);
    ASSERT_TRUE(saved) << saved.error().text;
    std::string types = contentTypes(dir / name);
    EXPECT_NE(types.find(std::string("PartName=\"/xl/workbook.xml\" ContentType=\"") + type + "\""),
              std::string::npos)
        << types;
  }
  // Only the workbooks: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 5);
}

TEST_F(ExportTest, ReplacesAnExistingFileAndKeepsItsMode) {
  // One ending keeps the ordinary workbook type and the other needs a different one, so both kinds
  // of output are tried on an existing file.
  for (const char* name : {"devices.xlsx", "devices.xltm"}) {
    const fs::path file = dir / name;
    std::ofstream(file) << "old content";
    // Mode 0620 is chosen to differ from what a new file would get, for example 0644 under a umask
    // of 022, so a replacement that took a fresh mode would be noticed.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
    ASSERT_TRUE(orvcli::exportToExcel(rows, file.string(), true)) << name;
    // The old content is 11 bytes, so the size shows that a workbook really took its place.
    EXPECT_GT(fs::file_size(file), 1000u);
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
  }
}

TEST_F(ExportTest, NewFileModeFollowsTheUmask) {
  // The umask belongs to the whole process, so it is put back right after the export and before
  // the first assertion, which could leave the test early. Mode 0644 with the bits of 027 removed
  // is 0640.
  const mode_t previous = ::umask(027);
  auto saved = orvcli::exportToExcel(rows, (dir / "m.xlsx").string(), false);
  ::umask(previous);
  ASSERT_TRUE(saved);
  // 0644 under the umask, as every file the tool writes: nothing executable.
  EXPECT_EQ(fs::status(dir / "m.xlsx").permissions(), static_cast<fs::perms>(0640));
}

TEST_F(ExportTest, RefusedNamesCreateNothing) {
  // The ending is matched exactly and at the end of the name: "a.Xlsx" fails by letter case,
  // "a.xlsx.bak" by its last part. The long name has 208 bytes even without the directory, one
  // above the limit of 207.
  const std::pair<std::string, const char*> cases[] = {
      {"a.csv", "impossible to save Excel file: unsupported workbook file format"},
      {"a.Xlsx", "impossible to save Excel file: unsupported workbook file format"},
      {"a.xlsx.bak", "impossible to save Excel file: unsupported workbook file format"},
      {std::string(203, 'n') + ".xlsx",
       "impossible to save Excel file: file path length exceeds maximum limit"},
  };
  for (const auto& [name, error] : cases) {
    auto saved = orvcli::exportToExcel(rows, (dir / name).string(), false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, error);
  }
  EXPECT_TRUE(fs::is_empty(dir));
  // 207 bytes are still accepted.
  const std::string longest = (dir / "x").string();
  // Pads the full path to exactly 207 bytes, since the limit covers the directory too. With a
  // 60-byte prefix that is 142 fill characters plus the 5 of ".xlsx". The subtraction is unsigned,
  // so the prefix may not exceed 202 bytes.
  const std::string name = longest + std::string(207 - longest.size() - 5, 'y') + ".xlsx";
  ASSERT_EQ(name.size(), 207u);
  EXPECT_TRUE(orvcli::exportToExcel(rows, name, false));
}

// Packing must lose nothing. The texts cover a NUL inside a name, a build as number, as text and
// absent, and an empty serial in last place, which a format based on separators or terminators
// could easily drop.
TEST(PackedRow, KeepsEveryValue) {
  for (const char* text :
       {R"({"name":"FW\u0000x","platform_str":"P","sn":"S","ip":"I","os_ver":"7.0","mr":2,)"
        R"("patch":1,"build":12.5,"ha_group_name":"g","conn_status":"up","flags":"vdom_enabled",)"
        R"("vdom":[{"name":"root"},{"name":"dmz"}],"ha_slave":[{"role":"slave","sn":"M1"},)"
        R"({"role":"slave","sn":""}]})",
        R"({"build":"b-1","ha_group_name":""})", R"({})"}) {
    SCOPED_TRACE(text);
    const auto row = orvlib::deviceRowOf(boost::json::parse(text).as_object(), "adom\u00e9");
    const auto back = orvcli::PackedRow(row).unpack();
    EXPECT_EQ(back, row);
  }
}

}  // namespace
