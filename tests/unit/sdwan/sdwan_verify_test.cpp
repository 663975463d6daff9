/*
 * Checks the comparison of a document with what the server holds after a restore. ServerState
 * describes a matching server, each case changes one part of it, and sdwanVerify must report
 * exactly the resulting differences. For a template that exists it reads the ADOM, the template,
 * its members and the device's variable values, in that order, and the replies must be queued the
 * same way. The last test feeds the decoding helpers odd JSON directly, without a client.
 */
#include "orvanelib/sdwan/sdwan_verify.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "fake_http.hpp"

namespace {

namespace json = boost::json;
using Strings = std::vector<std::string>;

std::string ok(json::value data) {
  return json::serialize(json::object{
      {"result", json::array{json::object{{"status", json::object{{"code", 0}, {"message", "OK"}}},
                                          {"url", "u"},
                                          {"data", std::move(data)}}}}});
}

// A refusal has a status message but no data. That message is what the report repeats for values
// it cannot read.
std::string refused(const char* message) {
  return json::serialize(json::object{
      {"result",
       json::array{json::object{{"status", json::object{{"code", -3}, {"message", message}}},
                                {"url", "u"}}}}});
}

// What a restore of oneDevice() leaves on the server.
struct ServerState {
  json::value adom = json::parse(R"({"name":"A","os_ver":"6.0","mr":4})");
  std::string tmpl =
      ok(json::parse(R"({"name":"T","scope member":[{"name":"FW1","vdom":"root"}]})"));
  // The raw strings need the delimiter J because references such as $(1_T wan 1if) are followed by
  // a quote, which would end a plain raw string. Status 1 is the server's number for "enable".
  json::value members = json::parse(
      R"J([{"interface":["$(1_T wan 1if)"],"seq-num":3,"zone":"wan","status":1,"cost":5,)J"
      R"J("priority":1,"weight":10,"volume-ratio":1,"gateway":"$(1_T wan 1g4)",)J"
      R"J("gateway6":"$(1_T wan 1g6)","source":"$(1_T wan 1s4)","source6":"$(1_T wan 1s6)"}])J");
  std::string values = ok(
      json::parse(R"({"meta fields":{"1_T wan 1if":"port1","1_T wan 1g4":"192.0.2.1",)"
                  R"("1_T wan 1g6":"2001:db8::1","1_T wan 1s4":"0.0.0.0","1_T wan 1s6":"::"}})"));
};

// Must agree with ServerState value by value, or the first case would report differences. The
// single parameter entry holds the defaults, and FW1 takes all its variable values from it.
orvlib::SDWANData oneDevice() {
  orvlib::SDWANTemplateInterfaceParameters defaults;
  defaults.Default = true;
  defaults.Cost = 5;
  defaults.Priority = 1;
  defaults.Weight = 10;
  defaults.VolumeRatio = 1;
  defaults.Gateway = "192.0.2.1";
  defaults.Gateway6 = "2001:db8::1";
  defaults.Source = "0.0.0.0";
  defaults.Source6 = "::";
  defaults.Status = "enable";
  orvlib::SDWANTemplateInterface iface;
  iface.Member = "wan1";
  iface.Physical = {{"FW1", "root", "device", "port1"}};
  iface.Parameters = {defaults};
  orvlib::SDWANTemplate tmpl;
  tmpl.Adom = "A";
  tmpl.Name = "T";
  tmpl.Zone = {{"wan", {iface}}};
  orvlib::SDWANData document;
  document.Template = {tmpl};
  return document;
}

class VerifyTest : public testing_support::ClientTest {};

TEST_F(VerifyTest, ListsEachDifference) {
  struct Case {
    const char* what;
    std::function<void(ServerState&)> change;
    Strings differences;
  };
  const Case cases[] = {
      {"the server matches", [](ServerState&) {}, {}},
      {"a member's gateway and a device value",
       [](ServerState& s) {
         // The member should refer to a variable, so a plain address counts as a difference. The
         // values reply changes 1if and leaves out 1s6, which gives one line with both values and
         // one saying "not set".
         s.members.at(0).as_object()["gateway"] = "10.9.9.9";
         s.values =
             ok(json::parse(R"({"meta fields":{"1_T wan 1if":"port9","1_T wan 1g4":"192.0.2.1",)"
                            R"("1_T wan 1g6":"2001:db8::1","1_T wan 1s4":"0.0.0.0"}})"));
       },
       {R"J(A/T: member $(1_T wan 1if) zone wan: gateway: document "$(1_T wan 1g4)", server "10.9.9.9")J",
        R"J(A/T: variable 1_T wan 1if of FW1/root: document "port1", server "port9")J",
        R"J(A/T: variable 1_T wan 1s6 of FW1/root: document "::", server not set)J"}},
      {"a status given as text and numbers as text match",
       [](ServerState& s) {
         auto& m = s.members.at(0).as_object();
         m["status"] = "enable";
         m["cost"] = "5";
       },
       {}},
      {"a missing and an extra member",
       [](ServerState& s) { s.members.at(0).as_object()["zone"] = "overlay"; },
       {"A/T: missing member $(1_T wan 1if) zone wan",
        "A/T: extra member $(1_T wan 1if) zone overlay"}},
      {"a missing assignment",
       [](ServerState& s) { s.tmpl = ok(json::parse(R"([{"name":"T","scope member":[]}])")); },
       {"A/T: missing assignment FW1/root"}},
      {"unreadable values",
       [](ServerState& s) { s.values = refused("Object does not exist"); },
       {"A/T: cannot read the variables of FW1/root: Object does not exist"}},
  };
  for (const auto& c : cases) {
    ServerState state;
    c.change(state);
    http.posts.clear();
    http.answer(ok(state.adom));
    http.answer(state.tmpl);
    http.answer(ok(state.members));
    http.answer(state.values);
    auto report = orvlib::sdwanVerify(client, oneDevice(), "", "", false, false);
    EXPECT_EQ(report.Templates, 1u) << c.what;
    // The lists are compared in order, so the sequence of the messages is part of what is tested.
    EXPECT_EQ(report.Differences, c.differences) << c.what;
    ASSERT_EQ(http.posts.size(), 4u) << c.what;
    for (const auto& post : http.posts) {
      // Verifying may only read, so each request has to use the "get" method.
      EXPECT_NE(post.body.find(R"("method":"get")"), std::string::npos) << post.body;
    }
  }
}

TEST_F(VerifyTest, AMissingTemplateStillChecksTheDeviceValues) {
  ServerState state;
  http.answer(ok(state.adom));
  http.answer(refused("Object does not exist"));
  // No members reply is queued, because the member list is not requested for a missing template.
  // The missing assignment is not reported separately either.
  http.answer(state.values);
  auto report = orvlib::sdwanVerify(client, oneDevice(), "", "", false, false);
  EXPECT_EQ(report.Differences, Strings{"A/T: missing template"});
  EXPECT_EQ(http.posts.size(), 3u);
}

TEST_F(VerifyTest, FiltersSelectTheTemplates) {
  auto report = orvlib::sdwanVerify(client, oneDevice(), "B", "", false, false);
  EXPECT_EQ(report.Templates, 0u);
  report = orvlib::sdwanVerify(client, oneDevice(), "A", "U", false, false);
  EXPECT_EQ(report.Templates, 0u);
  // A template that the filters leave out costs no request, not even the ADOM query.
  EXPECT_TRUE(http.posts.empty());
}

TEST(VerifyDecoding, MetaFieldsAndScope) {
  auto values =
      orvlib::metaFieldsOfAnswer(json::parse(R"([{"meta fields":{"a":"x","n":7,"gone":null}}])"));
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"a", "x"}, {"n", "7"}}));
  EXPECT_TRUE(orvlib::metaFieldsOfAnswer(json::parse(R"("text")")).empty());
  auto scope =
      orvlib::scopeOfTemplate(json::parse(R"({"scope member":[{"name":"FW1","vdom":"root"},7]})"));
  // The stray 7 in the scope list is skipped and does not fail the decoding.
  ASSERT_EQ(scope.size(), 1u);
  EXPECT_EQ(scope[0].Vdom, "root");
  // A single interface string becomes a list of one, and a zone list gives its first name. Numbers
  // that do not fit an unsigned field, such as -2 and 1e30, become 0, while 2.0 is accepted as 2.
  // The trailing 3 is not an object and is skipped.
  auto members = orvlib::membersOfAnswer(json::parse(
      R"([{"interface":"port1","status":"disable","cost":-2,"weight":1e30,"priority":2.0,"zone":["z"]},3])"));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].Interface, Strings{"port1"});
  EXPECT_EQ(members[0].Status, 0u);
  EXPECT_EQ(members[0].Cost, 0u);
  EXPECT_EQ(members[0].Weight, 0u);
  EXPECT_EQ(members[0].Priority, 2u);
  EXPECT_EQ(members[0].Zone, "z");
}

}  // namespace
