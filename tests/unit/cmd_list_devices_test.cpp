/*
 * Checks how loosely typed JSON device records become table rows, and how values are printed the
 * way Go prints them. A table of records drives the derived columns, with wrong types and absent
 * members mixed in, because a bad member should blank or default its own column and not reject the
 * record. Other tests cover sorted JSON output and Go type names, and the last one packs rows and
 * unpacks them again to show that nothing is lost.
 */
#include <gtest/gtest.h>

#include "orv-cli/cmd_list_devices.hpp"

namespace {

namespace json = boost::json;

// Throws if the text is malformed or not an object, so a typing mistake in a test record fails its
// test at once.
json::object parseObject(std::string_view text) { return json::parse(text).as_object(); }

// One record and the columns expected from it. The name becomes part of the test name, so it may
// hold only letters, digits and underscores.
struct RowCase {
  const char* name;
  const char* record;
  // First character of os_ver, then mr, then patch: "7.0", 2 and 5 give 7.2.5. A negative or
  // non-numeric patch is dropped, giving 7.2, but patch 0 is shown. Halves round to the even
  // number, so mr 1.5 and patch 2.5 both print as 2.
  const char* version;
  const char* build;
  // Only a group name that is an empty string means standalone; an absent or non-text one counts
  // as master.
  const char* role;
  // The number in brackets is the length of the vdom list, and 0 if that member is not a list.
  const char* vdoms;
  // Serial numbers of entries whose role is exactly "slave", in order. "Slave" does not match, and
  // a matching entry without a serial number still yields an empty string.
  std::vector<std::string> members;
};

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
  auto row = orvcli::deviceRowOf(parseObject(c.record), "root");
  EXPECT_EQ(row.version, c.version);
  EXPECT_EQ(orvcli::buildText(row), c.build);
  EXPECT_EQ(orvcli::roleOf(row), c.role);
  EXPECT_EQ(orvcli::vdomColumn(row), c.vdoms);
  // Compares order and empty entries as well, not just which serial numbers occur.
  EXPECT_EQ(row.memberSns, c.members);
  EXPECT_EQ(row.adom, "root");
}

// Uses the case name instead of an index, so a failure names the record at fault.
INSTANTIATE_TEST_SUITE_P(Cases, DeviceRowTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceRow, TextColumnsFallBackToEmpty) {
  auto row =
      orvcli::deviceRowOf(parseObject(R"({"name":5,"platform_str":null,"sn":["x"],"ip":"10.0.0.1",)"
                                      R"("ha_group_name":{},"conn_status":false})"),
                          "a");
  // A number is not converted to text: 5 leaves the name empty, as null and a list do for their
  // columns.
  EXPECT_EQ(row.name, "");
  EXPECT_EQ(row.platform, "");
  EXPECT_EQ(row.sn, "");
  EXPECT_EQ(row.ip, "10.0.0.1");
  EXPECT_EQ(row.haName, "");
  // An object as group name gives no text, yet the row is not treated as standalone.
  EXPECT_TRUE(row.master);
  EXPECT_EQ(row.connStatus, "");
}

TEST(DeviceRow, VdomListHoldsTheNamesInOrder) {
  auto row = orvcli::deviceRowOf(
      parseObject(
          R"({"flags":"vdom_enabled","vdom":[{"name":"root"},"x",{"name":1},{"name":"dmz"}]})"),
      "a");
  // Counts every list entry, even the bare string and the one whose name is a number, while the
  // list of names below skips both.
  EXPECT_EQ(row.vdomCount, 4u);
  EXPECT_EQ(row.vdomList, "root dmz");
}

TEST(SortedJson, SortsEveryObjectAndEscapesLikeGo) {
  EXPECT_EQ(
      orvcli::sortedJson(json::parse(
          R"({"z":[{"b":1,"a":null}],"a":"<&>\u2028\n\u0001","m":true,"n":1e21,"f":0.5,"i":-3})")),
      R"({"a":"\u003c\u0026\u003e\u2028\n\u0001","f":0.5,"i":-3,"m":true,"n":1e+21,)"
      R"("z":[{"a":null,"b":1}]})");
  // Below that limit a large number is written out in full, so 1.25e20 takes 21 digits; the
  // exponent of 1e-7 is not padded.
  EXPECT_EQ(orvcli::sortedJson(json::parse(R"([1e-7,123456789,1.25e20])")),
            "[1e-7,123456789,125000000000000000000]");
  // A byte that is not valid UTF-8 is replaced by the escaped replacement character instead of
  // being passed through.
  EXPECT_EQ(orvcli::sortedJson(json::string("bad\xff")), R"("bad\ufffd")");
}

TEST(GoTypeName, NamesEveryKind) {
  // Boost.JSON stores 1 as an integer, but Go decodes every JSON number into a float64, so both
  // kinds must give that name.
  const std::pair<const char*, const char*> cases[] = {
      {R"("x")", "string"}, {"1", "float64"},         {"1.5", "float64"},
      {"true", "bool"},     {"[]", "[]interface {}"}, {"{}", "map[string]interface {}"},
      {"null", "<nil>"},
  };
  for (const auto& [text, name] : cases) {
    auto value = json::parse(text);
    EXPECT_EQ(orvcli::goTypeName(&value), name) << text;
  }
  // A missing member, passed as a null pointer, gets the same name as a JSON null.
  EXPECT_EQ(orvcli::goTypeName(nullptr), "<nil>");
}

}  // namespace

namespace {

// Fields are compared one by one, so a field added to the row needs a line here too, or its loss
// in packing goes unnoticed.
TEST(PackedRow, KeepsEveryValue) {
  // The records aim at what packing could lose: a null byte inside a name, an empty serial number
  // at the end of the member list, a build that is a number, a text or absent, and a record with
  // no members.
  for (const char* text :
       {R"({"name":"FW\u0000x","platform_str":"P","sn":"S","ip":"I","os_ver":"7.0","mr":2,)"
        R"("patch":1,"build":12.5,"ha_group_name":"g","conn_status":"up","flags":"vdom_enabled",)"
        R"("vdom":[{"name":"root"},{"name":"dmz"}],"ha_slave":[{"role":"slave","sn":"M1"},)"
        R"({"role":"slave","sn":""}]})",
        R"({"build":"b-1","ha_group_name":""})", R"({})"}) {
    SCOPED_TRACE(text);
    const auto row = orvcli::deviceRowOf(boost::json::parse(text).as_object(), "adom\u00e9");
    const auto back = orvcli::PackedRow(row).unpack();
    EXPECT_EQ(back.name, row.name);
    EXPECT_EQ(back.platform, row.platform);
    EXPECT_EQ(back.sn, row.sn);
    EXPECT_EQ(back.ip, row.ip);
    EXPECT_EQ(back.adom, row.adom);
    EXPECT_EQ(back.version, row.version);
    // The stored value is compared rather than its printed text, so 12.5 must return unrounded.
    EXPECT_EQ(back.build, row.build);
    EXPECT_EQ(back.haName, row.haName);
    EXPECT_EQ(back.master, row.master);
    EXPECT_EQ(back.connStatus, row.connStatus);
    EXPECT_EQ(back.vdomEnabled, row.vdomEnabled);
    EXPECT_EQ(back.vdomCount, row.vdomCount);
    EXPECT_EQ(back.vdomList, row.vdomList);
    EXPECT_EQ(back.memberSns, row.memberSns);
  }
}

}  // namespace
