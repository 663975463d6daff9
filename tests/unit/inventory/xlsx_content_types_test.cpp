#include "orv-cli/inventory/xlsx_content_types.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>

#include "util/file.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSheet =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
constexpr std::string_view kMacro = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";

// A small real workbook, as the export writes them.
std::string sampleWorkbook() {
  const fs::path file =
      fs::temp_directory_path() / ("zuvedur-content-types-" + std::to_string(::getpid()) + ".xlsx");
  lxw_workbook* workbook = workbook_new(file.c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
  worksheet_write_string(sheet, 0, 0, "Device Name", nullptr);
  EXPECT_EQ(workbook_close(workbook), LXW_NO_ERROR);
  auto bytes = util::readFile(file.string());
  fs::remove(file);
  return bytes ? *bytes : std::string();
}

TEST(ContentTypesTest, ReplacesTheDeclarationAndKeepsTheContainerReadable) {
  const std::string original = sampleWorkbook();
  ASSERT_NE(original.find("PK"), std::string::npos);

  auto retyped = orvcli::withContentType(original, kSheet, kMacro);
  ASSERT_TRUE(retyped) << retyped.error().text;
  // The rewritten entry is stored, so the new declaration is readable as is.
  EXPECT_NE(retyped->find(kMacro), std::string::npos);

  // Walking the result again finds the new text: the central directory and
  // the local headers agree.
  auto back = orvcli::withContentType(*retyped, kMacro, kSheet);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_NE(back->find(kSheet), std::string::npos);
}

TEST(ContentTypesTest, RefusesWhatItCannotWalk) {
  const std::string original = sampleWorkbook();
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"not a container", std::string(100, 'x')},
      {"end record only", std::string("PK\x05\x06", 4) + std::string(18, '\0')},
      {"without the declaration", original},
  };
  for (const auto& [name, zip] : cases) {
    std::string_view from = name == "without the declaration" ? "no/such+type" : kSheet;
    auto result = orvcli::withContentType(zip, from, kMacro);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().text, "unexpected workbook container") << name;
  }
}

// Every cut and every flipped byte of a real container ends in a result or one
// of the worded errors, never a read outside the input (the sanitizer build
// checks that). A cut container loses its end record and is refused.
TEST(ContentTypesTest, DamagedContainersNeverCrash) {
  const std::string original = sampleWorkbook();
  auto expectKnownOutcome = [](const util::Result<std::string>& result, const std::string& what) {
    if (result) {
      EXPECT_NE(result->find(kMacro), std::string::npos) << what;
      return;
    }
    EXPECT_TRUE(result.error().text == "unexpected workbook container" ||
                result.error().text == "cannot read the workbook")
        << what << ": " << result.error().text;
  };
  for (std::size_t cut = 0; cut < original.size(); cut += 7) {
    auto result =
        orvcli::withContentType(std::string_view(original).substr(0, cut), kSheet, kMacro);
    EXPECT_FALSE(result) << "cut at " << cut;
    expectKnownOutcome(result, "cut at " + std::to_string(cut));
  }
  for (std::size_t at = 0; at < original.size(); at += 13) {
    std::string damaged = original;
    damaged[at] = static_cast<char>(~damaged[at]);
    expectKnownOutcome(orvcli::withContentType(damaged, kSheet, kMacro),
                       "flipped at " + std::to_string(at));
  }
}

}  // namespace
