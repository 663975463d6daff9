/*
 * Checks how a device record in JSON becomes a row of text columns, and how a CSV line is quoted.
 * Table cases run through a parameterised test that builds the row twice, from a parsed object and
 * from the text of a whole answer, and requires the two to be equal. Separate tests cover text
 * columns of the wrong type, numeric builds and the VDOM list. Malformed members are expected to
 * give an empty or default column, not an error. The tests share no mutable state, so their order
 * does not matter.
 */
#include "orvanelib/inventory/devices.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <limits>

#include "orvanelib/inventory/device_list.hpp"

namespace {

namespace json = boost::json;

// Throws when the text is not JSON or not an object, so a mistyped literal fails its test at once
// instead of producing an empty row that might pass.
json::object parseObject(std::string_view text) { return json::parse(text).as_object(); }

// One record with the columns expected from it; an empty string means the column must be empty.
// The version takes the first character of os_ver, then mr, then patch unless it is negative or
// not a number: "7.0", 2 and 5 give 7.2.5, while patch -1 gives 7.2. Fractions round half to even,
// so mr 1.5 and patch 2.5 both show as 2.
struct RowCase {
  const char* name;
  const char* record;
  const char* version;
  const char* build;
  const char* role;
  const char* vdoms;
  // Serials in record order. A member counts when its role is exactly "slave", so "Slave" is
  // skipped, and one without a serial still takes a place as an empty string.
  std::vector<std::string> members;
};

// gtest shows a case by its name in test listings.
void PrintTo(const RowCase& c, std::ostream* out) { *out << c.name; }

// Every derived column, from well-formed and from malformed records.
const RowCase kRows[] = {
    {"ThreePartVersion",
     R"({"os_ver":"7.0","mr":2,"patch":5,"build":1234,"ha_group_name":""})",
     "7.2.5",
     "1234",
     "standalone",
     "disabled",
     {}},
    {"NegativePatchGivesTwoParts",
     R"({"os_ver":"7.0","mr":2,"patch":-1,"ha_group_name":""})",
     "7.2",
     "",
     "standalone",
     "disabled",
     {}},
    {"PatchZeroIsShown",
     R"({"os_ver":"6.4","mr":4,"patch":0,"ha_group_name":""})",
     "6.4.0",
     "",
     "standalone",
     "disabled",
     {}},
    {"PatchNotANumberCountsAsNone",
     R"({"os_ver":"7.0","mr":4,"patch":"3"})",
     "7.4",
     "",
     "master",
     "disabled",
     {}},
    {"VersionNeedsOsVerAndMr",
     R"({"os_ver":7,"mr":4,"patch":1})",
     "",
     "",
     "master",
     "disabled",
     {}},
    {"FirstCharacterIsACodePoint",
     R"({"os_ver":"\u00e9x","mr":1.5,"patch":2.5})",
     "\u00e9.2.2",
     "",
     "master",
     "disabled",
     {}},
    {"BuildRoundsAndKeepsText", R"({"build":7.6})", "", "8", "master", "disabled", {}},
    {"BuildAsText", R"({"build":"b-17"})", "", "b-17", "master", "disabled", {}},
    {"FlagsTextEnables",
     R"({"flags":"vdom_enabled","vdom":[{},{},{}]})",
     "",
     "",
     "master",
     "enabled(3)",
     {}},
    {"FlagsListEnables",
     R"({"flags":[1,"x","vdom_enabled"],"vdom":[{"name":"root"}]})",
     "",
     "",
     "master",
     "enabled(1)",
     {}},
    {"OtherFlagsDisable",
     R"({"flags":{"vdom_enabled":true},"vdom":[{}]})",
     "",
     "",
     "master",
     "disabled",
     {}},
    {"EnabledWithoutVdomList",
     R"({"flags":["vdom_enabled"],"vdom":"root"})",
     "",
     "",
     "master",
     "enabled(0)",
     {}},
    {"SecondaryMembers",
     R"({"ha_group_name":"c1","ha_slave":[{"role":"master","sn":"A"},{"role":"slave","sn":"B"},)"
     R"(7,{"role":"Slave","sn":"C"},{"role":"slave"},{"role":"slave","sn":"D"}]})",
     "",
     "",
     "master",
     "disabled",
     {"B", "", "D"}},
    {"StandaloneHasNoMembers",
     R"({"ha_group_name":"","ha_slave":[{"role":"slave","sn":"B"}]})",
     "",
     "",
     "standalone",
     "disabled",
     {}},
    {"MembersNotAList",
     R"({"ha_group_name":true,"ha_slave":{"role":"slave"}})",
     "",
     "",
     "master",
     "disabled",
     {}},
};

class DeviceRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(DeviceRowTest, Derives) {
  const RowCase& c = GetParam();
  // The second argument does not come from the record; it is copied into the row's adom column,
  // which is checked below.
  auto row = orvlib::deviceRowOf(parseObject(c.record), "root");
  EXPECT_EQ(row.version, c.version);
  EXPECT_EQ(orvlib::buildText(row), c.build);
  // An empty ha_group_name gives "standalone". A missing one, or one of another type, gives
  // "master", as the cases without that member show.
  EXPECT_EQ(orvlib::roleOf(row), c.role);
  EXPECT_EQ(orvlib::vdomColumn(row), c.vdoms);
  EXPECT_EQ(row.memberSns, c.members);
  EXPECT_EQ(row.adom, "root");

  // Read straight from an answer's body, the record gives the same row.
  const auto listed =
      orvlib::deviceListOf(R"({"result":[{"data":[)" + std::string(c.record) + "]}]}", "root");
  // Must stop the test here, because front() on an empty list is undefined.
  ASSERT_EQ(listed.entries.size(), 1u);
  EXPECT_EQ(listed.entries.front(), row);
}

// gtest accepts only letters, digits and underscores in these names and needs them unique, so a
// new case must be named accordingly.
INSTANTIATE_TEST_SUITE_P(Cases, DeviceRowTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceRow, TextColumnsFallBackToEmpty) {
  auto row =
      orvlib::deviceRowOf(parseObject(R"({"name":5,"platform_str":null,"sn":["x"],"ip":"10.0.0.1",)"
                                      R"("ha_group_name":{},"conn_status":false})"),
                          "a");
  EXPECT_EQ(row.name, "");
  EXPECT_EQ(row.platform, "");
  EXPECT_EQ(row.sn, "");
  EXPECT_EQ(row.ip, "10.0.0.1");
  EXPECT_EQ(row.haName, "");
  EXPECT_TRUE(row.master);
  EXPECT_EQ(row.connStatus, "");
}

// A numeric build is written as printf's "%.0f" writes it, whole numbers
// (written the quick way) and all others alike.
TEST(DeviceRow, NumericBuildIsWrittenAsPrintfWritesIt) {
  // Covers the spots where a shortcut for whole numbers could differ from printf: ties go to even
  // (2.5 gives 2, 3.5 gives 4), -0.0 and -0.4 keep their sign as "-0", and beyond 2^53 a double no
  // longer holds every integer. 0.49999999999999994 must give 0, though adding 0.5 to it and
  // truncating would give 1.
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           523.0,
                           2.5,
                           3.5,
                           -2.5,
                           -0.4,
                           1e15,
                           0x1p53 - 1,
                           0x1p53,
                           -0x1p53,
                           1e300,
                           -1e20,
                           0.49999999999999994,
                           std::numeric_limits<double>::infinity(),
                           std::nan("")};
  for (double value : values) {
    orvlib::DeviceRow row;
    row.build = value;
    // Large enough for any finite double in this format: the largest has 309 digits, and 1e300
    // here needs 301.
    char expected[400];
    std::snprintf(expected, sizeof expected, "%.0f", value);
    EXPECT_EQ(orvlib::buildText(row), expected) << value;
  }
}

TEST(DeviceRow, VdomListHoldsTheNamesInOrder) {
  auto row = orvlib::deviceRowOf(
      parseObject(
          R"({"flags":"vdom_enabled","vdom":[{"name":"root"},"x",{"name":1},{"name":"dmz"}]})"),
      "a");
  // The count takes in all four list elements, while the list below names just the two objects
  // whose name is a string. The two values may therefore differ.
  EXPECT_EQ(row.vdomCount, 4u);
  EXPECT_EQ(row.vdomList, "root dmz");
}

}  // namespace

namespace {

// A field is quoted when it holds a comma, a quote, a line feed or a carriage return, and inner
// quotes are doubled. Empty fields and UTF-8 bytes stay bare, and the record ends in a single line
// feed.
TEST(DeviceCsvTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string_view> fields;
    std::string record;
  };
  const Case cases[] = {
      {{"a", "b"}, "a,b\n"},
      {{"", ""}, ",\n"},
      {{"a,b"}, "\"a,b\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"two\nlines", "cr\r"}, "\"two\nlines\",\"cr\r\"\n"},
      {{"Z\xc3\xbcrich"}, "Z\xc3\xbcrich\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(orvlib::csvRecord(c.fields), c.record);
}

}  // namespace
