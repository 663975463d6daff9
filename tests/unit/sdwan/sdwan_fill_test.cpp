/*
 * Exercises the template fill against a scripted HTTP fake: answers are queued first, the fill
 * takes one per request, and the recorded posts, log text and counters are then compared. The fill
 * starts by querying the ADOM, whose version data decides between the legacy and the current
 * naming. With its last flag true it only counts the variables it would create, and with false it
 * goes on to write members and the association. The running total and the name collection are
 * passed in by reference, so they carry over from one fill to the next.
 */
#include "orvanelib/sdwan/sdwan_fill.hpp"

#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "tests/support/helpers.hpp"

namespace {

using testing_support::FakeHttp;
using testing_support::params;

// The rows pin both limits: with version 6.0 or 7.0 an Mr of 2 or less is legacy and 3 or more is
// not, while with Mr 4 the version must exceed 5.0 ("5.01" passes, "5.0" does not). Text that is
// not entirely a number, such as "6.0x" or an empty string, counts as legacy.
TEST(isLegacyAdom, Table) {
  struct Case {
    std::uint64_t mr;
    std::string osVer;
    bool legacy;
  };
  const Case cases[] = {
      {4, "6.0", false}, {2, "6.0", true},   {0, "7.0", true}, {0, "6.0", true},
      {3, "7.0", false}, {4, "5.0", true},   {4, "", true},    {4, "seven", true},
      {4, "6.0x", true}, {4, "5.01", false},
  };
  for (const auto& c : cases) {
    orvlib::AdomStruct adom;
    adom.Mr = c.mr;
    adom.OsVer = c.osVer;
    EXPECT_EQ(orvlib::isLegacyAdom(adom), c.legacy) << "mr " << c.mr << " os_ver " << c.osVer;
  }
}

// The same mapped interface sits in both zones, so its variable names differ only by zone. That is
// what makes the legacy count half of the current one. The unmapped interface has no Physical
// entries and must add nothing to the counts.
orvlib::SDWANTemplate sampleTemplate() {
  orvlib::SDWANTemplateInterface mapped;
  mapped.Member = "wan1";
  mapped.Physical = {{"FW1", "root", "device", "port1"}, {"FW2", "root", "device", "port2"}};
  mapped.Parameters = {params("", "10.0.0.254", "", "", ""),
                       params("FW1", "10.0.1.254", "", "", "")};
  orvlib::SDWANTemplateInterface unmapped;
  unmapped.Member = "lost";
  unmapped.Parameters = {params("", "", "", "", "")};
  orvlib::SDWANTemplate tmpl;
  tmpl.Adom = "root";
  tmpl.Name = "Branch";
  tmpl.Zone = {{"underlay", {mapped, unmapped}}, {"overlay", {mapped}}};
  return tmpl;
}

class FillTest : public testing_support::ClientTest {
 protected:
  void SetUp() override { client.Session = "S"; }
  // Queues the answer for one ADOM query, so it must be called before each fill. The version goes
  // in as a JSON string and mr as a bare number.
  void answerAdom(const char* osVer, int mr) {
    http.answer(std::string(R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u",)") +
                R"("data":{"name":"root","os_ver":")" + osVer + R"(","mr":)" + std::to_string(mr) +
                "}}]}");
  }

  orvlib::MetafieldColletcion collection;
};

TEST_F(FillTest, CountsNewNamesOnly) {
  struct Case {
    const char* what;
    bool noDefaultMeta;
    bool noIPv6;
    const char* osVer;
    int mr;
    int expected;
  };
  // A mapped interface yields 5 names, 2 of them for IPv6 and 1 for the interface itself. Two
  // zones give 2 x 5 = 10, without IPv6 2 x 3 = 6, and with the interface variable alone 2 x 1 =
  // 2.
  const Case cases[] = {
      // Two zones, one mapped interface each; the unmapped one counts nothing.
      {"no switch", false, false, "6.0", 4, 10},
      {"-no-ipv6", false, true, "6.0", 4, 6},
      // Two parameter entries: only the interface variables.
      {"-no-default-meta", true, false, "6.0", 4, 2},
      // Legacy: both zones share "virtual-wan-link", so their names too.
      {"legacy", false, false, "7.0", 0, 5},
  };
  for (const auto& c : cases) {
    // Forgets the names of the previous case; otherwise they would be known already and this case
    // would count too few.
    collection.newMFC();
    http.posts.clear();
    int total = 0;
    answerAdom(c.osVer, c.mr);
    ASSERT_TRUE(orvlib::sdwanFillTemplate(client, sampleTemplate(), c.noDefaultMeta, c.noIPv6, true,
                                          total, collection));
    EXPECT_EQ(total, c.expected) << c.what;
    EXPECT_EQ(collection.Count, c.expected) << c.what;
    EXPECT_EQ(http.posts.size(), 1u) << c.what;  // the ADOM query alone
    // The same template again in the same run finds every name known.
    answerAdom(c.osVer, c.mr);
    ASSERT_TRUE(orvlib::sdwanFillTemplate(client, sampleTemplate(), c.noDefaultMeta, c.noIPv6, true,
                                          total, collection));
    EXPECT_EQ(total, c.expected) << c.what;
  }
  EXPECT_NE(
      logText.find("[root] Maximum counted calls to create metaFields for template Branch:\t"),
      std::string::npos);
}

// A failed exchange, a refused status and an empty result list must each end the fill before
// anything is counted, which is why the total is still 0 at the end. The failed exchange is
// reported with a fixed text that leaves out the cause.
TEST_F(FillTest, AdomErrors) {
  int total = 0;
  http.failWith("Post \"x\": refused");
  EXPECT_EQ(
      orvlib::sdwanFillTemplate(client, sampleTemplate(), false, false, true, total, collection)
          .error()
          .text,
      "impossible to retrieve adom infos");
  http.answer(R"({"result":[{"status":{"code":-3,"message":"Object does not exist"},"url":"u"}]})");
  EXPECT_FALSE(
      orvlib::sdwanFillTemplate(client, sampleTemplate(), false, false, true, total, collection));
  http.answer(R"({"result":[]})");
  EXPECT_FALSE(
      orvlib::sdwanFillTemplate(client, sampleTemplate(), false, false, true, total, collection));
  EXPECT_EQ(total, 0);
}

}  // namespace

namespace {

constexpr const char* kOk = R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u"}]})";

std::string memberInterfaceOf(const std::string& body) {
  auto at = body.find(R"("interface":[")");
  if (at == std::string::npos) return {};
  // Skips the 14 characters of the search text, so the position lands on the first character of
  // the name.
  at += 14;
  return body.substr(at, body.find('"', at) - at);
}

TEST_F(FillTest, UnmappedMembersKeepShortNames) {
  orvlib::SDWANTemplate tmpl;
  tmpl.Adom = "root";
  tmpl.Name = "T";
  orvlib::SDWANTemplateInterface sixteen, fifteen;
  sixteen.Member = "abcdefghijklmnop";
  fifteen.Member = "abcdefghijklmno";
  tmpl.Zone = {{"wan", {sixteen, fifteen}}};
  // Answers are consumed in request order: the ADOM data, an empty data list, one OK for each of
  // the two members, and one for the association. This order fixes the post indexes used below.
  answerAdom("6.0", 4);
  http.answer(R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u","data":[]}]})");
  http.answer(kOk);
  http.answer(kOk);
  http.answer(kOk);
  int total = 0;
  ASSERT_TRUE(orvlib::sdwanFillTemplate(client, tmpl, false, false, false, total, collection));
  ASSERT_EQ(http.posts.size(), 5u);
  // A 16-character name is cut to its first 14 characters plus "0", giving 15, while a name of
  // exactly 15 is kept whole.
  EXPECT_EQ(memberInterfaceOf(http.posts[2].body), "abcdefghijklmn0");
  EXPECT_EQ(memberInterfaceOf(http.posts[3].body), "abcdefghijklmno");
  // No settings at all: every number 0, no variable, an empty assignment.
  EXPECT_NE(http.posts[2].body.find(R"("status":0,"zone":"wan")"), std::string::npos);
  EXPECT_NE(http.posts[4].body.find(R"("scope member":[])"), std::string::npos);
  EXPECT_NE(logText.find("Interface with no physicals association found in template T"),
            std::string::npos);
}

}  // namespace
