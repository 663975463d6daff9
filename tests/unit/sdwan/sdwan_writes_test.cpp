/*
 * Pins the requests that write SD-WAN templates and their members, and the errors they return.
 * Each test queues server answers, calls one write function, and compares the recorded bodies or
 * URLs with the expected text. Deleting all members is the one operation with several exchanges:
 * it lists the members first, then sends one delete for each sequence number found. Refusals come
 * back as error texts, mostly with a prefix that tells which step failed.
 */
#include "orvanelib/sdwan/sdwan_writes.hpp"

#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace {

using orvlib::SDWANTemplateDataInterface;
using testing_support::FakeHttp;

constexpr const char* kOk = R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u"}]})";

// Cuts the first url value out of an encoded request. The body must contain a url member, and the
// 7 added is the length of the search text in front of the value.
std::string urlOf(const std::string& body) {
  auto start = body.find(R"("url":")") + 7;
  return body.substr(start, body.find('"', start) - start);
}

class WritesTest : public testing_support::ClientTest {
 protected:
  void SetUp() override { client.Session = "S"; }
};

// Compares serialized text, so the order of the keys counts as well as the values. An empty zone
// is left out altogether, whereas empty gateways and sources and zero numbers are still written.
TEST(MemberRecord, JsonByteForByte) {
  SDWANTemplateDataInterface zeros;
  EXPECT_EQ(boost::json::serialize(orvlib::toJson(zeros)),
            R"({"interface":[],"seq-num":0,"ingress-spillover-threshold":0,)"
            R"("spillover-threshold":0,"weight":0,"volume-ratio":0,"gateway":"","cost":0,)"
            R"("status":0,"gateway6":"","priority":0,"source":"","source6":""})");
  SDWANTemplateDataInterface member;
  member.Interface = {"$(1_T wan 1if)"};
  member.Weight = 3;
  member.VolumeRatio = 4;
  member.Gateway = "$(1_T wan 1g4)";
  member.Cost = 5;
  member.Status = 1;
  member.Zone = "wan";
  member.Gateway6 = "::1";
  member.Priority = 6;
  member.Source = "10.0.0.1";
  member.Source6 = "$(1_T wan 1s6)";
  // The raw strings need the delimiter J because values such as "$(1_T wan 1if)" contain a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(boost::json::serialize(orvlib::toJson(member)),
            R"J({"interface":["$(1_T wan 1if)"],"seq-num":0,"ingress-spillover-threshold":0,)J"
            R"J("spillover-threshold":0,"weight":3,"volume-ratio":4,"gateway":"$(1_T wan 1g4)",)J"
            R"J("cost":5,"status":1,"zone":"wan","gateway6":"::1","priority":6,)J"
            R"J("source":"10.0.0.1","source6":"$(1_T wan 1s6)"})J");
}

// Adding can be repeated: status -2 for an existing object counts as success. Other refusals, here
// -3, return the server's message without a prefix, and an answer with no result is an error too.
TEST_F(WritesTest, AddTemplateAcceptsExisting) {
  http.answer(kOk);
  ASSERT_TRUE(orvlib::SDWANAddTemplate(client, "T", "A"));
  EXPECT_EQ(http.posts[0].body,
            R"({"method":"add","params":[{"url":"/pm/wanprof/adom/A","data":[{"name":"T",)"
            R"("description":"","type":"wanprof"}],"option":"","scope member":null,)"
            R"("expand datasrc":null}],"session":"S","verbose":0,"sub fetch":0})");
  http.answer(R"({"result":[{"status":{"code":-2,"message":"Object already exists"},"url":"u"}]})");
  EXPECT_TRUE(orvlib::SDWANAddTemplate(client, "T", "A"));
  http.answer(R"({"result":[{"status":{"code":-3,"message":"no such adom"},"url":"u"}]})");
  EXPECT_EQ(orvlib::SDWANAddTemplate(client, "T", "A").error().text, "no such adom");
  http.answer(R"({"result":[]})");
  EXPECT_FALSE(orvlib::SDWANAddTemplate(client, "T", "A"));
}

TEST_F(WritesTest, DeleteAllBySequenceNumber) {
  // The numbers 1 and 3 leave a gap on purpose, so the deletes prove that they use the listed
  // seq-num and not the position in the list.
  http.answer(R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u","data":[)"
              R"({"seq-num":1,"interface":["a"]},{"seq-num":3,"interface":["b"]}]}]})");
  http.answer(kOk);
  http.answer(kOk);
  ASSERT_TRUE(orvlib::SDWANDelAllMemberInterface(client, "A", false, "T"));
  ASSERT_EQ(http.posts.size(), 3u);
  EXPECT_EQ(urlOf(http.posts[0].body), "/pm/config/adom/A/wanprof/T/system/sdwan/members/");
  EXPECT_EQ(urlOf(http.posts[1].body), "/pm/config/adom/A/wanprof/T/system/sdwan/members/1");
  EXPECT_EQ(urlOf(http.posts[2].body), "/pm/config/adom/A/wanprof/T/system/sdwan/members/3");
  EXPECT_NE(http.posts[1].body.find(R"("method":"delete")"), std::string::npos);
}

// The flag set to true selects the legacy path, virtual-wan-link in place of sdwan. An empty
// listing is a success and leads to no delete.
TEST_F(WritesTest, DeleteAllWithoutMembersSendsOnlyTheListing) {
  http.answer(R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u","data":[]}]})");
  ASSERT_TRUE(orvlib::SDWANDelAllMemberInterface(client, "A", true, "T"));
  ASSERT_EQ(http.posts.size(), 1u);
  EXPECT_EQ(urlOf(http.posts[0].body),
            "/pm/config/adom/A/wanprof/T/system/virtual-wan-link/members/");
}

// The two halves separate the failing steps. First the listing works and a delete is refused, then
// the listing itself is refused, and each has its own prefix.
TEST_F(WritesTest, DeleteAllStopsAtTheFirstRefusal) {
  http.answer(R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u","data":[)"
              R"({"seq-num":1},{"seq-num":2}]}]})");
  http.answer(R"({"result":[{"status":{"code":-3,"message":"gone"},"url":"u"}]})");
  EXPECT_EQ(orvlib::SDWANDelAllMemberInterface(client, "A", false, "T").error().text,
            "delete all interface fails gone");
  // The listing and one delete: after the refusal for member 1, member 2 is not tried.
  EXPECT_EQ(http.posts.size(), 2u);
  http.answer(R"({"result":[{"status":{"code":-6,"message":"Invalid url"},"url":"u"}]})");
  EXPECT_EQ(orvlib::SDWANDelAllMemberInterface(client, "A", false, "T").error().text,
            "impossible to get Interfaces: Invalid url");
}

// Adding posts to the collection URL without the final slash that the listing uses. The two forms
// are built differently and must not be merged without changing these expectations.
TEST_F(WritesTest, AddMemberUsesTheUrlWithoutSlash) {
  http.answer(kOk);
  ASSERT_TRUE(orvlib::SDWANAddInterfaceMemeber(client, {}, "A", false, "T"));
  EXPECT_EQ(urlOf(http.posts[0].body), "/pm/config/adom/A/wanprof/T/system/sdwan/members");
  http.answer(R"({"result":[{"status":{"code":-4,"message":"bad zone"},"url":"u"}]})");
  EXPECT_EQ(orvlib::SDWANAddInterfaceMemeber(client, {}, "A", false, "T").error().text,
            "impossible to add member interface: bad zone");
}

// The device list goes out as given, with no removal of duplicates. It belongs in the "scope
// member" inside data; the member of the same name beside "option" stays null.
TEST_F(WritesTest, AssociationSendsDuplicatesUnchanged) {
  http.answer(kOk);
  ASSERT_TRUE(
      orvlib::associateTemplateDevice(client, {{"FW1", "root"}, {"FW1", "root"}}, "A", "T"));
  EXPECT_EQ(
      http.posts[0].body,
      R"({"method":"update","params":[{"url":"/pm/wanprof/adom/A/T","data":{"description":"",)"
      R"("name":"T","scope member":[{"name":"FW1","vdom":"root"},{"name":"FW1","vdom":"root"}],)"
      R"("type":"wanprof"},"option":"","scope member":null,"expand datasrc":null}],)"
      R"("session":"S","verbose":0,"sub fetch":0})");
  EXPECT_NE(logText.find("Template T associate with success"), std::string::npos);
  http.answer(kOk);
  ASSERT_TRUE(orvlib::associateTemplateDevice(client, {}, "A", "T"));
  // An empty list is sent as [] and not left out or null. The search text includes the brackets,
  // so the outer null member cannot match it.
  EXPECT_NE(http.posts[1].body.find(R"("scope member":[])"), std::string::npos);
  http.answer(R"({"result":[{"status":{"code":-3,"message":"no device"},"url":"u"}]})");
  EXPECT_EQ(orvlib::associateTemplateDevice(client, {}, "A", "T").error().text,
            "template T update error: no device");
}

}  // namespace
