/*
 * Checks the read queries for SD-WAN profiles, normalized members and interface mappings: the URL
 * and filter they send, and how the JSON replies turn into typed results or errors. Each test
 * queues a reply, calls one query, then inspects either the recorded request or the decoded value.
 * Request checks go through lastParam, which also tests the common envelope. Replies go through
 * the same stages each time: transport, JSON parsing, status code, then decoding of the data.
 */
#include "orvanelib/sdwan/sdwan_queries.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fake_http.hpp"

namespace orvlib {
namespace {

class SdwanQueriesTest : public ::testing::Test {
 protected:
  SdwanQueriesTest() : auth(newAuth("h:443", "admin", "pw")) {
    // The client keeps plain pointers to the auth and HTTP objects. Both are declared before the
    // client, so they are destroyed after it.
    client.Config.Auth = &auth;
    client.Config.HTTPCon = &http;
    client.Config.FwTarget = "h:443";
    client.Session = "S3SSION";
  }

  // The one params element of the last request.
  boost::json::object lastParam() const {
    // Needs at least one recorded request. The envelope is local, so the params object is returned
    // as a copy.
    auto envelope = boost::json::parse(http.posts.back().body).as_object();
    EXPECT_EQ(envelope.at("method"), "get");
    EXPECT_EQ(envelope.at("verbose"), 1);
    EXPECT_EQ(envelope.at("session"), "S3SSION");
    return envelope.at("params").as_array().at(0).as_object();
  }

  Auth auth;
  testing_support::FakeHttp http;
  OrvaneClient client;
};

TEST_F(SdwanQueriesTest, UrlsAreConcatenatedNames) {
  // This reply has a good status and no data at all, which still counts as success for the queries
  // below.
  const std::string ok = R"({"result":[{"status":{"code":0,"message":"OK"}}]})";
  struct Case {
    // The calls are wrapped so that they run only after the loop has queued a reply for them.
    std::function<bool()> call;
    std::string url;
  };
  // The space in "A b" must reach the server unescaped. The last argument of GetSDWANProfileDetail
  // selects the legacy path, virtual-wan-link in place of system/sdwan.
  const Case cases[] = {
      {[&] { return GetSDWANProfiles(client, "A b").has_value(); }, "/pm/wanprof/adom/A b"},
      {[&] { return GetSDWANProfileDetail(client, "A", "p", false).has_value(); },
       "/pm/config/adom/A/wanprof/p/system/sdwan"},
      {[&] { return GetSDWANProfileDetail(client, "A", "p", true).has_value(); },
       "/pm/config/adom/A/wanprof/p/system/virtual-wan-link"},
      {[&] { return GetSDWANNormalizedIfaces(client, "A").has_value(); },
       "/pm/config/adom/A/obj/dynamic/virtual-wan-link/members"},
  };
  for (const auto& c : cases) {
    http.answer(ok);
    EXPECT_TRUE(c.call()) << c.url;
    auto param = lastParam();
    EXPECT_EQ(param.at("url").as_string(), c.url);
    EXPECT_FALSE(param.contains("filter")) << c.url;
  }
}

TEST_F(SdwanQueriesTest, MappingFilterCarriesAnyNameIntact) {
  http.answer(R"({"result":[{"status":{"code":0},"data":[]}]})");
  // The quote, backslash and brackets would break a filter glued together as text. Parsing the
  // request must give back exactly this name as one string within the nested array.
  const std::string name = "we\"ird\\name]]";
  ASSERT_TRUE(GetSDWANMapping(client, "A", name));
  auto param = lastParam();
  EXPECT_EQ(param.at("url"), "/pm/config/adom/A/obj/dynamic/interface/");
  EXPECT_EQ(param.at("filter"),
            (boost::json::array{boost::json::array{"name", "==", name.c_str()}}));
}

TEST_F(SdwanQueriesTest, DecodesProfilesFromFirstResultOnly) {
  // Keys match regardless of case ("RESULT", "Data"). The second result has an error status, yet
  // it neither fails the call nor adds its profile to the first one's data.
  http.answer(R"({"id":3,"RESULT":[{"status":{"code":0,"message":"OK"},"url":"/u",
    "Data":[{"name":"p1","scope member":[{"name":"FW1","vdom":"root","oid":4}]},{"name":"p2"}]},
    {"status":{"code":-1},"data":[{"name":"second"}]}]})");
  auto res = GetSDWANProfiles(client, "A");
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->Id, 3u);
  const auto& data = res->Result[0].Data;
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].Name, "p1");
  ASSERT_EQ(data[0].Members.size(), 1u);
  EXPECT_EQ(data[0].Members[0].Name, "FW1");
  EXPECT_EQ(data[0].Members[0].Vdom, "root");
  EXPECT_TRUE(data[1].Members.empty());
}

TEST_F(SdwanQueriesTest, EmptyResultListIsNoDataAndNoError) {
  http.answer(R"({"result":[]})");
  auto res = GetSDWANNormalizedIfaces(client, "A");
  ASSERT_TRUE(res) << res.error().text;
  // Result[0] can be read even though the server sent no results, so callers need no size check
  // before using it.
  EXPECT_TRUE(res->Result[0].Data.empty());
}

TEST_F(SdwanQueriesTest, Errors) {
  struct Case {
    std::function<void()> script;
    std::string prefix;
  };
  // One case per stage at which a reply can fail. Only the prefix is compared, since the rest may
  // hold text from the connection or the JSON parser. In the last case the status is good, but
  // "members" is a string where a list is expected.
  const Case cases[] = {
      {[&] { http.failWith("Post \"https://h:443/jsonrpc?\": refused"); },
       "cannot send request: send failed: "},
      {[&] { http.answer("<html>"); }, "unmarshal error: "},
      {[&] { http.answer(R"({"result":[{"status":{"code":-6,"message":"Invalid url"}}]})"); },
       "error status -6 : Invalid url"},
      {[&] { http.answer(R"({"result":[{"status":{"code":0},"data":{"members":"x"}}]})"); },
       "unmarshal error: "},
  };
  for (const auto& c : cases) {
    c.script();
    auto res = GetSDWANProfileDetail(client, "A", "p", false);
    ASSERT_FALSE(res) << c.prefix;
    EXPECT_TRUE(res.error().text.starts_with(c.prefix)) << res.error().text;
  }
}

TEST_F(SdwanQueriesTest, NegativeCostFailsOnlyWhereUnsigned) {
  // The cost in a profile's members is signed, so -1 survives as it is.
  http.answer(R"({"result":[{"status":{"code":0},"data":{"members":[
    {"cost":-1,"priority":2,"zone":["z"],"_dynamic-member":["m"],"interface":["port1"]}]}}]})");
  auto detail = GetSDWANProfileDetail(client, "A", "p", false);
  ASSERT_TRUE(detail) << detail.error().text;
  EXPECT_EQ(detail->Result[0].Data.Members.at(0).Cost, -1);
  EXPECT_EQ(detail->Result[0].Data.Members.at(0).Dynamic, std::vector<std::string>{"m"});

  // In normalized members the cost is unsigned, and one negative value fails the whole reply. The
  // same holds further down, for the weight inside a dynamic mapping.
  http.answer(R"({"result":[{"status":{"code":0},"data":[{"name":"m","cost":-1}]}]})");
  auto normalized = GetSDWANNormalizedIfaces(client, "A");
  ASSERT_FALSE(normalized);
  EXPECT_TRUE(normalized.error().text.starts_with("unmarshal error: ")) << normalized.error().text;

  http.answer(R"({"result":[{"status":{"code":0},"data":[{"name":"m",
    "dynamic_mapping":[{"_scope":[{"name":"FW1","vdom":"root"}],"weight":-5}]}]}]})");
  EXPECT_FALSE(GetSDWANNormalizedIfaces(client, "A"));
}

TEST_F(SdwanQueriesTest, DecodesNormalizedMembersAndMappings) {
  // The member and its mapping for FW1 both carry a cost. Each must stay on its own level, 5 on
  // the member and 7 on the mapping, without one replacing the other.
  http.answer(R"({"result":[{"status":{"code":0},"data":[{"name":"m","interface":["wan1"],
    "cost":5,"volume-ratio":2,"gateway":"192.0.2.1","status":"enable",
    "dynamic_mapping":[{"_scope":[{"name":"FW1","vdom":"root"}],"cost":7,"gateway6":"::1"}]}]}]})");
  auto normalized = GetSDWANNormalizedIfaces(client, "A");
  ASSERT_TRUE(normalized) << normalized.error().text;
  const auto& m = normalized->Result[0].Data.at(0);
  EXPECT_EQ(m.Interface, std::vector<std::string>{"wan1"});
  EXPECT_EQ(m.Cost, 5u);
  EXPECT_EQ(m.VolumeRatio, 2u);
  EXPECT_EQ(m.Status, "enable");
  ASSERT_EQ(m.Dynamic.size(), 1u);
  EXPECT_EQ(m.Dynamic[0].Scope.at(0).Name, "FW1");
  EXPECT_EQ(m.Dynamic[0].Cost, 7u);
  EXPECT_EQ(m.Dynamic[0].Gateway6, "::1");

  // Several keys differ from the field they fill: "defmap-intf" goes to Default, "local-intf" to
  // Local and "intf-zone" to the platform's Interface.
  http.answer(R"({"result":[{"status":{"code":0},"data":[{"name":"wan1","defmap-intf":"port1",
    "dynamic_mapping":[{"_scope":[{"name":"FW1","vdom":"root"}],"local-intf":["port9"]}],
    "platform_mapping":[{"name":"VX-60F","intf-zone":"wan"}]}]}]})");
  auto mapping = GetSDWANMapping(client, "A", "wan1");
  ASSERT_TRUE(mapping) << mapping.error().text;
  const auto& iface = mapping->Result[0].Data.at(0);
  EXPECT_EQ(iface.Default, "port1");
  EXPECT_EQ(iface.Dynamic.at(0).Local, std::vector<std::string>{"port9"});
  EXPECT_EQ(iface.Platform.at(0).Interface, "wan");
}

}  // namespace
}  // namespace orvlib
