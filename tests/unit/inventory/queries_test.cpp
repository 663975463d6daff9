/*
 * Runs the inventory queries against a fake HTTP layer and checks both directions: the exact
 * request that leaves and what is made of the answer. A test queues an answer or a failure on the
 * fake, calls a query with the fixture's client, then looks at the recorded posts or at the
 * result. The queries differ in error wording, in verbosity and in how they treat a failure status
 * or a body that is not JSON, and the tests pin those differences down. After each fixture test
 * the captured log is searched for the session value.
 */
#include "orvanelib/inventory/queries.hpp"

#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace {

using testing_support::FakeHttp;

class QueriesTest : public testing_support::ClientTest {
 protected:
  // Runs after each test of this fixture, passing or failing, so a log line that carries the
  // session value is caught whichever query wrote it. The same value does appear in the request
  // bodies below, where it belongs.
  void TearDown() override { EXPECT_EQ(logText.find("sess-secret"), std::string::npos) << logText; }
};

// The request each query puts on the wire, byte for byte.
struct WireCase {
  const char* name;
  // Reduces the differing result types of the queries to a plain success flag, so that they fit in
  // one table.
  std::function<bool(orvlib::OrvaneClient&)> call;
  const char* body;
};

TEST_F(QueriesTest, RequestsOnTheWire) {
  // The bodies differ in three ways: the url, verbose 0 for GetInfo and GetDeviceStatus against 1
  // for the others, and a filter member for the two ADOM queries alone. GetInfo and GetORVStatus
  // ask the same url and differ just in verbose.
  const WireCase cases[] = {
      {"GetInfo", [](auto& c) { return orvlib::GetInfo(c).has_value(); },
       R"({"method":"get","params":[{"url":"/sys/status","data":null,"option":"",)"
       R"("scope member":null,"expand datasrc":null}],"session":"sess-secret","verbose":0,)"
       R"("sub fetch":0})"},
      {"GetORVStatus", [](auto& c) { return orvlib::GetORVStatus(c).has_value(); },
       R"({"method":"get","params":[{"url":"/sys/status","data":null,"option":"",)"
       R"("scope member":null,"expand datasrc":null}],"session":"sess-secret","verbose":1,)"
       R"("sub fetch":0})"},
      {"GetAdoms", [](auto& c) { return orvlib::GetAdoms(c).has_value(); },
       R"({"method":"get","params":[{"url":"/dvmdb/adom","data":null,"option":"",)"
       R"("scope member":null,"filter":[["restricted_prds","==","vos"]],"expand datasrc":null}],)"
       R"("session":"sess-secret","verbose":1,"sub fetch":0})"},
      {"GetAdomInfo", [](auto& c) { return orvlib::GetAdomInfo(c, "root").has_value(); },
       R"({"method":"get","params":[{"url":"/dvmdb/adom/root","data":null,"option":"",)"
       R"("scope member":null,"filter":[["restricted_prds","==","vos"]],"expand datasrc":null}],)"
       R"("session":"sess-secret","verbose":1,"sub fetch":0})"},
      {"ListDeviceInAdom", [](auto& c) { return orvlib::ListDeviceInAdom(c, "root").has_value(); },
       R"({"method":"get","params":[{"url":"/dvmdb/adom/root/device","data":null,"option":"",)"
       R"("scope member":null,"expand datasrc":null}],"session":"sess-secret","verbose":1,)"
       R"("sub fetch":0})"},
      {"GetDeviceStatus", [](auto& c) { return orvlib::GetDeviceStatus(c, "FW1").has_value(); },
       R"({"method":"get","params":[{"url":"/dvmdb/device/FW1","data":null,"option":"",)"
       R"("scope member":null,"expand datasrc":null}],"session":"sess-secret","verbose":0,)"
       R"("sub fetch":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder keeps posts across calls, so without this the size check below would count the
    // earlier cases too.
    http.posts.clear();
    // One answer has to satisfy all six queries. The code must be 0 because GetORVStatus turns
    // another code into an error, and data is an empty object so that the typed decoders accept
    // it.
    http.answer(R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u","data":{}}]})");
    EXPECT_TRUE(c.call(client));
    ASSERT_EQ(http.posts.size(), 1u);
    EXPECT_EQ(http.posts[0].url, "https://10.0.0.1:443/jsonrpc?");
    // Compared as text, so the order of members and the explicit nulls count, not just the JSON
    // meaning.
    EXPECT_EQ(http.posts[0].body, c.body);
  }
}

// The prefix depends on the query: GetInfo and ListDeviceInAdom say "impossible to send request",
// the other four "cannot send request". The transport's own text must follow unchanged.
TEST_F(QueriesTest, SendFailuresCarryEachOperationsWording) {
  struct Case {
    const char* name;
    std::function<std::string(orvlib::OrvaneClient&)> call;
    const char* prefix;
  };
  // Generic because each query has its own result type. A query that wrongly succeeds yields an
  // empty string and so fails the comparison with the expected text.
  auto errorOf = [](auto result) { return result ? std::string() : result.error().text; };
  const Case cases[] = {
      {"GetInfo", [&](auto& c) { return errorOf(orvlib::GetInfo(c)); },
       "impossible to send request: send failed: "},
      {"GetORVStatus", [&](auto& c) { return errorOf(orvlib::GetORVStatus(c)); },
       "cannot send request: send failed: "},
      {"GetAdoms", [&](auto& c) { return errorOf(orvlib::GetAdoms(c)); },
       "cannot send request: send failed: "},
      {"GetAdomInfo", [&](auto& c) { return errorOf(orvlib::GetAdomInfo(c, "a")); },
       "cannot send request: send failed: "},
      {"ListDeviceInAdom", [&](auto& c) { return errorOf(orvlib::ListDeviceInAdom(c, "a")); },
       "impossible to send request: send failed: "},
      {"GetDeviceStatus", [&](auto& c) { return errorOf(orvlib::GetDeviceStatus(c, "d")); },
       "cannot send request: send failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.failWith("Post \"https://10.0.0.1:443/jsonrpc?\": connection refused");
    std::string error = c.call(client);
    EXPECT_EQ(error,
              std::string(c.prefix) + "Post \"https://10.0.0.1:443/jsonrpc?\": connection refused");
  }
}

TEST_F(QueriesTest, DecodingFailuresCarryEachOperationsWording) {
  // A body that is not JSON is a decoding failure for GetInfo, with its own wording; the three
  // queries in the loop below share another.
  http.answer("<html>500</html>");
  auto info = orvlib::GetInfo(client);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().text.starts_with("cannot unmarshal response: ")) << info.error().text;

  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have distinct types and the loop could not deduce an element type from the braces.
  for (auto call :
       {+[](orvlib::OrvaneClient& c) { return orvlib::GetAdoms(c).error().text; },
        +[](orvlib::OrvaneClient& c) { return orvlib::GetORVStatus(c).error().text; },
        +[](orvlib::OrvaneClient& c) { return orvlib::GetDeviceStatus(c, "x").error().text; }}) {
    // An empty body counts as a decoding failure too, not as an empty answer.
    http.answer("");
    EXPECT_TRUE(call(client).starts_with("unmarshal error: "));
  }
}

// The request itself succeeds here, but GetORVStatus looks at the status inside the first result
// and turns a code other than 0 into an error made of code and message. GetAdoms leaves that check
// to its caller.
TEST_F(QueriesTest, ORVStatusFailureCodeIsAnError) {
  http.answer(R"({"result":[{"status":{"code":-11,"message":"No permission for the resource"},)"
              R"("url":"/sys/status"}]})");
  auto status = orvlib::GetORVStatus(client);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "error status -11 : No permission for the resource");
}

// The second result carries a failing code and another hostname; neither may affect the outcome.
// The data members have names with spaces, such as "Platform Full Name", which fill shorter
// fields.
TEST_F(QueriesTest, ORVStatusReadsOnlyTheFirstResult) {
  http.answer(
      R"({"id":3,"result":[)"
      R"({"status":{"code":0,"message":"OK"},"url":"/sys/status","data":{)"
      R"("Hostname":"orv-1","Platform Full Name":"ORV-VM64","Serial Number":"ORV123",)"
      R"("Build":"1234","Max Number of Admin Domains":25,"Major":7,"Minor":0,"Patch":3}},)"
      R"({"status":{"code":-3,"message":"second"},"url":"/x","data":{"Hostname":"other"}}]})");
  auto status = orvlib::GetORVStatus(client);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(status->Id, 3u);
  const auto& first = status->Result[0];
  EXPECT_EQ(first.Url, "/sys/status");
  EXPECT_EQ(first.Data.Hostname, "orv-1");
  EXPECT_EQ(first.Data.Platform, "ORV-VM64");
  EXPECT_EQ(first.Data.Serial, "ORV123");
  EXPECT_EQ(first.Data.Build, "1234");
  EXPECT_EQ(first.Data.MaxAdom, 25);
  EXPECT_EQ(first.Data.Major, 7);
  EXPECT_EQ(first.Data.Minor, 0);
  EXPECT_EQ(first.Data.Patch, 3);
}

// Typed decoding is strict here: text where a number belongs fails the whole call. The ADOM list
// below is lenient and just leaves such a field at its default.
TEST_F(QueriesTest, ORVStatusWrongTypedMemberIsAnUnmarshalError) {
  http.answer(R"({"result":[{"status":{"code":0,"message":"OK"},"data":{"Major":"seven"}}]})");
  auto status = orvlib::GetORVStatus(client);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text.starts_with("unmarshal error: json: cannot unmarshal string"))
      << status.error().text;
}

// A code of -6 still gives a successful result, so a caller must look at Status.Code before it
// uses the data.
TEST_F(QueriesTest, AdomsFailureStatusIsReturnedForTheCaller) {
  http.answer(R"({"result":[{"status":{"code":-6,"message":"Invalid url"},"url":"/dvmdb/adom"}]})");
  auto adoms = orvlib::GetAdoms(client);
  ASSERT_TRUE(adoms);
  ASSERT_EQ(adoms->Result.size(), 1u);
  EXPECT_EQ(adoms->Result[0].Status.Code, -6);
  EXPECT_EQ(adoms->Result[0].Status.Message, "Invalid url");
}

TEST_F(QueriesTest, AdomListReadsTypedRecords) {
  http.answer(R"({"result":[{"status":{"code":0,"message":"OK"},"url":"/dvmdb/adom","data":[)"
              R"({"oid":3,"NAME":"root","mode":"gms","os_ver":"7.0","mr":2,"workspace_mode":0},)"
              R"("junk",)"
              R"({"oid":"x","name":"edge","workspace_mode":1}]}]})");
  auto answer = orvlib::GetAdoms(client);
  ASSERT_TRUE(answer);
  auto adoms = orvlib::adomsOf(*answer);
  // Three list elements give two records, because "junk" is not an object and is skipped. The
  // first record spells its key "NAME" and still fills Name, so letter case does not matter.
  ASSERT_EQ(adoms.size(), 2u);
  EXPECT_EQ(adoms[0].Oid, 3u);
  EXPECT_EQ(adoms[0].Name, "root");
  EXPECT_EQ(adoms[0].OsVer, "7.0");
  EXPECT_EQ(adoms[0].Mr, 2u);
  EXPECT_EQ(adoms[1].Oid, 0u);  // wrong type: left empty
  EXPECT_EQ(adoms[1].Name, "edge");
  EXPECT_EQ(adoms[1].Workspace, 1u);
  // An answer without results gives an empty list, so callers need no check beforehand.
  EXPECT_TRUE(orvlib::adomsOf(orvlib::PostResultStruct{}).empty());
}

// Unlike the typed queries, this one reports success with a JSON null when the body cannot be
// parsed. A caller that must tell a bad body from a good one has to test for null.
TEST_F(QueriesTest, DeviceListThatIsNotJsonIsEmpty) {
  http.answer("this is not JSON");
  auto devices = orvlib::ListDeviceInAdom(client, "root");
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->is_null());
}

TEST_F(QueriesTest, DeviceListIsDecodedGenerically) {
  http.answer(R"({"result":[{"data":[{"name":"FW1","patch":-1}],"status":{"code":0}}]})");
  auto devices = orvlib::ListDeviceInAdom(client, "root");
  ASSERT_TRUE(devices);
  // Serialising again must reproduce the body exactly, which shows that no member is dropped,
  // renamed or reordered on the way.
  EXPECT_EQ(boost::json::serialize(*devices),
            R"({"result":[{"data":[{"name":"FW1","patch":-1}],"status":{"code":0}}]})");
}

// Every level is written in unusual case, from "ID" and "Result" down to "Platform_Str", and must
// still be matched. The empty second result must not disturb the first.
TEST_F(QueriesTest, DeviceStatusMatchesMembersWithoutLetterCase) {
  http.answer(R"({"ID":9,"Result":[{"DATA":{"Name":"FW1","Platform_Str":"VX-60F"}},{}]})");
  auto status = orvlib::GetDeviceStatus(client, "FW1");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(status->Id, 9u);
  EXPECT_EQ(status->Result[0].Data.Name, "FW1");
  EXPECT_EQ(status->Result[0].Data.Platform, "VX-60F");
}

// The same condition appears as the filter member in the GetAdoms and GetAdomInfo bodies above, so
// a change here alters those expected requests as well.
TEST(ProductFilter, IsTheVexorCondition) {
  EXPECT_EQ(boost::json::serialize(orvlib::productFilter()), R"([["restricted_prds","==","vos"]])");
}

}  // namespace
