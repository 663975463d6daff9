#include "util/tabwriter.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string_view>
#include <vector>

namespace {

struct LayoutCase {
  const char* name;
  const char* input;
  const char* output;
};

// gtest shows a case by its name in test listings.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

// Widths: largest cell + 1, rounded up to a multiple of 8; one TAB per 8
// columns still missing, at least one; the last field unpadded.
const LayoutCase kLayouts[] = {
    {"SingleLine", "a\tb\tc\n", "a\tb\tc\n"},
    {"WidestCellSetsTheColumn", "ab\tx\nabcdefgh\ty\n", "ab\t\tx\nabcdefgh\ty\n"},
    {"SevenFitsOneStop", "abcdefg\tx\na\ty\n", "abcdefg\tx\na\ty\n"},
    {"SeventeenCharacters", "12345678901234567\t1\nab\t2\n", "12345678901234567\t1\nab\t\t\t2\n"},
    {"EmptyCells", "\t\tz\nq\t\tz\n", "\t\tz\nq\t\tz\n"},
    {"LastFieldNeverPadded", "a\tlong last field\nbb\tc\n", "a\tlong last field\nbb\tc\n"},
    {"CodePointsNotBytes",
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\tx\nabcdefgh\ty\n",
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\t\tx\nabcdefgh\ty\n"},
    {"TextWithoutFinalLineFeed", "ab\tc\nabcdefghij\td", "ab\t\tc\nabcdefghij\td"},
    {"Nothing", "", ""},
    // Cells equal to the ones above them, however they are kept, come out
    // as they went in.
    {"RepeatedCells", "name\tadom\tv\nFW-1\tadom-000\tv\nFW-1\tadom-000\tv\n\nFW-1\tadom-000\n",
     "name\tadom\t\tv\nFW-1\tadom-000\tv\nFW-1\tadom-000\tv\n\nFW-1\tadom-000\n"},
    {"RepeatedInAnotherColumn", "ab\tcd\ncd\tab\ncd\tcd\n", "ab\tcd\ncd\tab\ncd\tcd\n"},
    {"CellsThatBeginWithTheMarker", "\x01\t\x01\x01\tx\n\x01\t\x01\x01\t\x01\n\x01x\t\x01\tx\n",
     "\x01\t\x01\x01\tx\n\x01\t\x01\x01\t\x01\n\x01x\t\x01\tx\n"},
    {"RepeatedLastLineWithoutLineFeed", "abcdefghij\tx\nabcdefghij\tx",
     "abcdefghij\tx\nabcdefghij\tx"},
};

class TabWriterLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TabWriterLayout, Formats) {
  EXPECT_EQ(util::TabWriter::format(GetParam().input), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Cases, TabWriterLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TabWriter, KeepsEverythingUntilTheFlush) {
  std::ostringstream out;
  util::TabWriter writer(out);
  writer.write("Device name\tIP\n");
  writer.writeAll("FW-with-a-long-name", "\t", "10.0.0.1", "\n");
  EXPECT_EQ(out.str(), "");
  writer.flush();
  EXPECT_EQ(out.str(), "Device name\t\tIP\nFW-with-a-long-name\t10.0.0.1\n");
  writer.flush();  // nothing new: nothing more written
  EXPECT_EQ(out.str(), "Device name\t\tIP\nFW-with-a-long-name\t10.0.0.1\n");
}

TEST(TabWriter, LargeTableComesOutWhole) {
  // Many times the writer's internal piece size, so the pieces must join up.
  // Written line by line and in pieces, the widest cell coming last.
  std::ostringstream out;
  util::TabWriter writer(out);
  std::string expected = "a\t\t\tx\n";
  writer.write("a\tx\n");
  for (int i = 0; i < 20000; ++i) {
    std::string cell = "device-" + std::to_string(i);
    writer.writeAll(cell, "\t", "x");
    writer.write("\n");
    expected += cell + (cell.size() < 16 ? "\t\tx\n" : "\tx\n");
  }
  // Rows that repeat the ones above them, split at any point.
  for (int i = 0; i < 5000; ++i) {
    writer.write("device-with-a-long-name\t");
    writer.writeAll("y", i % 2 ? "\n" : "\ny\t");
    expected += i % 2 ? "device-with-a-long-name\ty\n" : "device-with-a-long-name\ty\ny\t\t\t";
  }
  writer.writeAll("device-with-a-long-name", "\t", "y\n");
  expected += "device-with-a-long-name\ty\n";
  writer.flush();
  EXPECT_EQ(out.str(), expected);
}

// A row handed over as cells lays out as the same line written whole,
// whatever its cells hold and whatever was written before it.
TEST(TabWriter, RowsLayOutAsTheLinesTheyJoin) {
  const std::vector<std::vector<std::string_view>> rows = {
      {"name", "ip", "adom"},
      {"FW-1", "10.0.0.1", "adom-000"},
      {"FW-1", "10.0.0.1", "adom-000"},  // repeats the row above
      {"a\tb", "c", "d"},                // a TAB inside a cell makes a column
      {"two\nlines", "x", "adom-000"},   // a line feed inside a cell ends a line
      {"\x01", "\x01x", "\x01"},         // the writer's own marker byte
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xff", "y"},
      {"one cell"},
      {"", "", ""},
  };
  std::ostringstream byRow;
  std::string joined;
  util::TabWriter writer(byRow);
  for (const auto& cells : rows) {
    writer.writeRow(cells);
    for (std::size_t i = 0; i < cells.size(); ++i) joined.append(i ? "\t" : "").append(cells[i]);
    joined += '\n';
  }
  // After a part line, the row continues it.
  writer.write("part\t");
  writer.writeRow(rows[1]);
  joined += "part\tFW-1\t10.0.0.1\tadom-000\n";
  writer.flush();
  EXPECT_EQ(byRow.str(), util::TabWriter::format(joined));
}

TEST(TabWriter, WidthCountsCodePoints) {
  EXPECT_EQ(util::TabWriter::width(""), 0u);
  EXPECT_EQ(util::TabWriter::width("abc"), 3u);
  EXPECT_EQ(util::TabWriter::width("\xc3\xa9t\xc3\xa9"), 3u);
  EXPECT_EQ(util::TabWriter::width("\xe2\x82\xac\xf0\x9f\x98\x80"), 2u);
  EXPECT_EQ(util::TabWriter::width("\xff\xc3"), 2u);  // invalid bytes count one each
}

}  // namespace
