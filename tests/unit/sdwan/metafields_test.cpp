/*
 * Covers the metadata variables used in SD-WAN templates: building a reference such as "$(1_Branch
 * underlay 1if)" within a length limit, remembering references in a collection, and declaring them
 * on the server through a fake HTTP layer. The naming function looks a reference up in the
 * collection and reports whether it is new. The combined function then declares a new name on the
 * server and records it, or reuses a known one. The pure functions are tested without a client;
 * the fixture adds one, together with an empty collection.
 */
#include "orvanelib/sdwan/metafields.hpp"

#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace {

using orvlib::MetafieldColletcion;
using orvlib::SDWANTemplateInterfaceParameters;
using testing_support::FakeHttp;

// The smallest successful answer: code 0 and no data member, which is enough for the calls that
// set or declare something.
constexpr const char* kOk = R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u"}]})";

class MetafieldsTest : public testing_support::ClientTest {
 protected:
  // Sets a session directly, without a login, so that it appears as "S" in the expected bodies.
  void SetUp() override { client.Session = "S"; }

  MetafieldColletcion collection;
};

struct NameCase {
  std::string templateName;
  std::string zone;
  std::string suffix;
  std::string expected;
};

// A cut keeps as many bytes from the front as from the back, joined by "_": at limit 9
// "BranchOfficeTemplate" becomes "Bran_late". The limit shrinks until the whole reference fits;
// the cases show 35 bytes accepted and 36 cut further. The template name goes first, so the
// 16-byte "virtual-wan-link" stays whole although it exceeds 13.
TEST(CreateTheRightName, CutsByBytes) {
  const std::string t13 = "ABCDEFGHIJKLM";
  const std::string t14 = "ABCDEFGHIJKLMN";
  const NameCase cases[] = {
      {"Branch", "underlay", "1if", "$(1_Branch underlay 1if)"},
      // Template name cut at limits 13 down to 9: 35 bytes.
      {"BranchOfficeTemplate", "virtual-wan-link", "1if", "$(1_Bran_late virtual-wan-link 1if)"},
      // Zone cut once, at 13.
      {"short", "averyveryverylongzonename_here", "3s4", "$(1_short averyv_e_here 3s4)"},
      // 36 bytes, but neither part exceeds the limit: left uncut.
      {t13, "zonezonezone1", "1if", "$(1_" + t13 + " zonezonezone1 1if)"},
      // 14 bytes: cut to 13 (36 bytes again), then to 11 (34 bytes).
      {t14, "zonezonezone1", "1if", "$(1_ABCDE_JKLMN zonezonezone1 1if)"},
      // Template name ends as "_"; the zone is never cut; the name reached
      // after the step at limit -1 is kept although still too long.
      {t14, "a-zone-name-of-twenty-six!", "1if", "$(1__ a-zone-name-of-twenty-six! 1if)"},
  };
  MetafieldColletcion empty;
  for (const auto& c : cases) {
    // The collection stays empty throughout, so each name must come back as new. The first
    // argument becomes the number in front of the underscore.
    auto name = orvlib::createTheRightName(1, c.templateName, c.zone, c.suffix, 13, empty);
    EXPECT_EQ(name.reference, c.expected) << c.templateName << " / " << c.zone;
    EXPECT_TRUE(name.isNew);
  }
  // Confirms the byte counts that the cases rely on: 4 for "$(1_", 13 and 13 for the parts, 3 for
  // the suffix, and 3 for two spaces and the bracket make 36.
  EXPECT_EQ(std::string("$(1_" + t13 + " zonezonezone1 1if)").size(), 36u);
  EXPECT_EQ(std::string("$(1_ABCDE_JKLMN zonezonezone1 1if)").size(), 34u);
}

TEST(CreateTheRightName, KnownNamesAreNotNew) {
  MetafieldColletcion collection;
  // The third argument is the full reference, with "$(" and ")". Lookups compare that form, so a
  // bare name stored here would not be found.
  collection.addElement("root", "", "$(1_Branch underlay 1if)", "");
  EXPECT_FALSE(orvlib::createTheRightName(1, "Branch", "underlay", "1if", 13, collection).isNew);
  // Lookups are exact: case counts.
  EXPECT_TRUE(orvlib::createTheRightName(1, "branch", "underlay", "1if", 13, collection).isNew);
  // Building a name only looks it up; adding it to the collection is left to the caller.
  EXPECT_EQ(collection.Count, 1);
}

TEST(MetafieldCollection, AddAndGet) {
  MetafieldColletcion collection;
  collection.addElement("A", "", "$(x)", "");
  collection.addElement("B", "", "$(x)", "");  // no duplicate check
  EXPECT_EQ(collection.Count, 2);
  // Has to stop the test on null, since the next line dereferences the pointer.
  ASSERT_NE(collection.getElement("$(x)"), nullptr);
  EXPECT_EQ(collection.getElement("$(x)")->Adom, "A");  // the first one
  EXPECT_EQ(collection.getElement("$(X)"), nullptr);
  // Resets the counter together with the elements; the two must stay in step.
  collection.newMFC();
  EXPECT_EQ(collection.Count, 0);
  EXPECT_TRUE(collection.Elements.empty());
}

// Drops the leading "$(" and the closing ")". An empty reference gives an empty name, so callers
// need not test for it.
TEST(BareName, StripsTheReferenceForm) {
  EXPECT_EQ(orvlib::bareName("$(1_Branch underlay 1if)"), "1_Branch underlay 1if");
  EXPECT_EQ(orvlib::bareName("$()"), "");
  EXPECT_EQ(orvlib::bareName(""), "");
}

// Sets just the two fields that the table below compares; the others keep their defaults.
SDWANTemplateInterfaceParameters entry(std::string gateway, std::uint64_t cost) {
  SDWANTemplateInterfaceParameters p;
  p.Gateway = std::move(gateway);
  p.Cost = cost;
  return p;
}

// The first entry is the default and the rest are devices; the question is whether the devices
// agree among themselves. So a, b, b is true although the default differs, and a, b, c is false.
// With one or two entries there is nothing to compare and the answer is true even for an unknown
// field, whereas an empty list gives false.
TEST(isSameFieldValue, Table) {
  struct Case {
    const char* what;
    std::vector<SDWANTemplateInterfaceParameters> params;
    const char* field;
    bool same;
  };
  const Case cases[] = {
      {"empty list", {}, "Gateway", false},
      {"default alone", {entry("a", 1)}, "Gateway", true},
      {"default and one device", {entry("a", 1), entry("b", 2)}, "Gateway", true},
      {"devices agree, default differs",
       {entry("a", 1), entry("b", 2), entry("b", 2)},
       "Gateway",
       true},
      {"devices differ", {entry("a", 1), entry("b", 2), entry("c", 2)}, "Gateway", false},
      {"last device differs",
       {entry("a", 1), entry("b", 2), entry("b", 2), entry("c", 2)},
       "Gateway",
       false},
      {"cost as number", {entry("a", 1), entry("b", 7), entry("c", 7)}, "Cost", true},
      {"cost differs", {entry("a", 1), entry("b", 7), entry("b", 8)}, "Cost", false},
      {"unknown field", {entry("a", 1), entry("b", 2), entry("b", 2)}, "Colour", false},
      {"unknown field, two entries", {entry("a", 1), entry("b", 2)}, "Colour", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvlib::isSameFieldValue(c.params, c.field), c.same) << c.what;
  }
}

// The field is sent under its bare name, without "$(" and ")", as the key inside "meta fields".
// The first "root" is the ADOM and the second the VDOM.
TEST_F(MetafieldsTest, SetVdomMetaFieldOnTheWire) {
  http.answer(kOk);
  ASSERT_TRUE(
      orvlib::SetVdomMetaField(client, "root", "FW1", "root", "1_Branch underlay 1if", "port1"));
  EXPECT_EQ(
      http.posts[0].body,
      R"({"method":"set","params":[{"url":"/dvmdb/adom/root/device/FW1/vdom/root",)"
      R"("data":{"meta fields":{"1_Branch underlay 1if":"port1"}},"option":"",)"
      R"("scope member":null,"expand datasrc":null}],"session":"S","verbose":0,"sub fetch":0})");
}

TEST_F(MetafieldsTest, CreateMetaFieldOnTheWireAndRefusal) {
  http.answer(kOk);
  ASSERT_TRUE(orvlib::CreateMetaField(client, "1_T z 1if"));
  EXPECT_EQ(
      http.posts[0].body,
      R"({"method":"add","params":[{"url":"/dvmdb/_meta_fields/vdom","data":{"importance":)"
      R"("optional","length":255,"name":"1_T z 1if","status":"enable"},"option":"",)"
      R"("scope member":null,"expand datasrc":null}],"session":"S","verbose":1,"sub fetch":0})");
  http.answer(R"({"result":[{"status":{"code":-2,"message":"Object already exists"},)"
              R"("url":"/dvmdb/_meta_fields/vdom"}]})");
  // The error names the field and then prints the whole first result, with "<nil>" for the absent
  // data.
  EXPECT_EQ(orvlib::CreateMetaField(client, "n").error().text,
            "error for n: {Data:<nil> Status:{Code:-2 Message:Object already exists} "
            "Url:/dvmdb/_meta_fields/vdom}");
}

// Four answers in turn: a list, a failure status whose message alone becomes the error, data that
// is an object instead of a list, and no result at all. The last three must each give an error.
TEST_F(MetafieldsTest, GetAllMetafields) {
  http.answer(R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u","data":[)"
              R"({"name":"a","length":255},{"name":"b","importance":"optional"}]}]})");
  auto list = orvlib::GetAllMetafields(client);
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Name, "b");
  http.answer(R"({"result":[{"status":{"code":-11,"message":"No permission"},"url":"u"}]})");
  EXPECT_EQ(orvlib::GetAllMetafields(client).error().text, "No permission");
  http.answer(R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u","data":{"x":1}}]})");
  EXPECT_TRUE(
      orvlib::GetAllMetafields(client).error().text.starts_with("impossible to convert data: "));
  http.answer(R"({"result":[]})");
  EXPECT_FALSE(orvlib::GetAllMetafields(client));
}

TEST_F(MetafieldsTest, NameAndCreateDeclaresOnceAndReuses) {
  http.answer(kOk);
  // Two long template names that cut down to the same text: one variable.
  auto first = orvlib::nameAndCreateMetaField(client, "A", "BranchOfficeTemplate", "wan", true,
                                              collection, "1if");
  // "BranchXXXXXXXXXXlate" shares its first and last four bytes with the first template name, so
  // both shorten to "Bran_late". With the flag set, "wan" and "lan" both appear as
  // "virtual-wan-link", which makes the two references equal.
  auto second = orvlib::nameAndCreateMetaField(client, "B", "BranchXXXXXXXXXXlate", "lan", true,
                                               collection, "1if");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, "$(1_Bran_late virtual-wan-link 1if)");
  // One post for two calls: the second call found the reference in the collection and sent
  // nothing. The entry keeps the ADOM of the first call.
  EXPECT_EQ(http.posts.size(), 1u);
  EXPECT_EQ(collection.Count, 1);
  EXPECT_EQ(collection.Elements[0].Adom, "A");
  EXPECT_NE(logText.find("Meta field $(1_Bran_late virtual-wan-link 1if) will be reused"),
            std::string::npos);
}

// A name may enter the collection only after the server has accepted it. Otherwise a later call
// would reuse a variable that was not declared.
TEST_F(MetafieldsTest, FailedDeclarationLeavesTheCollection) {
  http.answer(R"({"result":[{"status":{"code":-2,"message":"dup"},"url":"u"}]})");
  auto name = orvlib::nameAndCreateMetaField(client, "A", "T", "z", false, collection, "1if");
  ASSERT_FALSE(name);
  // With the flag off the zone "z" is used as given, and the error quotes the bare name.
  EXPECT_TRUE(name.error().text.starts_with("error creating Metafield: error for 1_T z 1if: "));
  EXPECT_EQ(collection.Count, 0);
}

}  // namespace
