/*
 * Pins the JSON-RPC envelope from both sides: how a request is built, encoded, masked and posted,
 * and how an answer is decoded. Encoding is compared as exact text, so key order and the choice
 * between null and absent are part of the contract. Sending returns the raw body, and decoding is
 * a separate step that the caller makes afterwards.
 */
#include "orvanelib/transport/envelope.hpp"

#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "orvanelib/transport/client.hpp"

namespace {

TEST(EnvelopeTest, UrlOnlyRequestIsEncodedExactly) {
  auto request = orvlib::makeRequest("get", "/sys/status", "S1");
  EXPECT_EQ(orvlib::encodeRequest(request),
            R"({"method":"get","params":[{"url":"/sys/status","data":null,"option":"",)"
            R"("scope member":null,"expand datasrc":null}],"session":"S1","verbose":0,)"
            R"("sub fetch":0})");
}

// Filter, fields and range are missing from the text until set, unlike data and "scope member",
// which are written as null. Key order is fixed by the encoder: fields precedes filter although it
// is assigned later. The fourth argument of makeRequest ends up as "verbose".
TEST(EnvelopeTest, OptionalMembersAppearOnlyWhenSet) {
  auto request = orvlib::makeRequest("get", "/dvmdb/adom", "S", 1);
  auto& param = request.Params.front();
  param.Filter = boost::json::parse(R"([["restricted_prds","==","vos"]])");
  param.Fields = {"name"};
  param.Range = boost::json::array{0, 10};
  EXPECT_EQ(orvlib::encodeRequest(request),
            R"({"method":"get","params":[{"url":"/dvmdb/adom","data":null,"fields":["name"],)"
            R"("option":"","scope member":null,"filter":[["restricted_prds","==","vos"]],)"
            R"("expand datasrc":null,"range":[0,10]}],"session":"S","verbose":1,"sub fetch":0})");
}

TEST(EnvelopeTest, MaskedFormsHideTheSession) {
  auto request = orvlib::makeRequest("exec", "sys/logout", "secret-session");
  EXPECT_EQ(orvlib::encodeRequestMasked(request).find("secret-session"), std::string::npos);
  // The readable form lists method, parameters, session, verbose and sub fetch in that order, with
  // the session replaced by stars.
  EXPECT_EQ(orvlib::renderRequestMasked(request),
            "{exec [{sys/logout <nil> []  [] <nil> [] <nil>}] ***** 0 0}");
}

TEST(DecodeTest, ReadsFirstResultAndMatchesMembersWithoutCase) {
  auto decoded = orvlib::decodePostResult(
      R"({"RESULT":[{"Status":{"CODE":-11,"message":"no"},"url":"/u","data":[1]},{}]})");
  ASSERT_TRUE(decoded) << decoded.error().text;
  ASSERT_EQ(decoded->Result.size(), 2u);
  EXPECT_EQ(decoded->Result[0].Status.Code, -11);
  EXPECT_EQ(decoded->Result[0].Status.Message, "no");
  EXPECT_EQ(decoded->Result[0].Url, "/u");
  EXPECT_TRUE(decoded->Result[0].Data.is_array());
}

// A member of the wrong type makes the call fail, yet the optional output still receives
// everything that could be read, here the message and the URL.
TEST(DecodeTest, WrongTypedMemberIsReportedButOthersDecoded) {
  orvlib::PostResultStruct partial;
  auto decoded = orvlib::decodePostResult(
      R"({"result":[{"status":{"code":"zero","message":"m"},"url":"/u"}]})", &partial);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().text.find("cannot unmarshal string"), std::string::npos);
  ASSERT_EQ(partial.Result.size(), 1u);
  EXPECT_EQ(partial.Result[0].Status.Message, "m");
  EXPECT_EQ(partial.Result[0].Url, "/u");
}

TEST(DecodeTest, NonJsonAndEmptyBodiesFail) {
  EXPECT_FALSE(orvlib::decodePostResult("<html>500</html>"));
  EXPECT_FALSE(orvlib::decodePostResult(""));
  // Valid JSON is not enough: the top level must be an object.
  EXPECT_FALSE(orvlib::decodePostResult("[1]"));
}

TEST(SendRequestTest, PostsToJsonrpcWithTrailingQuestionMark) {
  testing_support::FakeHttp http;
  http.answer("<html>error</html>");
  auto auth = orvlib::newAuth("h:443", "admin", "pw");
  orvlib::OrvaneClient client;
  // Config holds pointers to auth and http, so both must outlive the client's use of them.
  client.Config = {&auth, &http, auth.Hostname};
  auto body = orvlib::sendRequest(client, orvlib::makeRequest("get", "/sys/status", "S"));
  ASSERT_TRUE(body);
  // The HTML arrives unchanged because sendRequest does not parse the body.
  EXPECT_EQ(*body, "<html>error</html>");
  ASSERT_EQ(http.posts.size(), 1u);
  EXPECT_EQ(http.posts[0].url, "https://h:443/jsonrpc?");
  EXPECT_EQ(http.posts[0].contentType, "application/json");
}

// The cause is kept whole behind the prefix "send failed: ", so callers can add their own context
// in front.
TEST(SendRequestTest, ExchangeFailureIsWrapped) {
  testing_support::FakeHttp http;
  http.failWith("Post \"https://h:1/jsonrpc?\": connection refused");
  auto auth = orvlib::newAuth("h:1", "admin", "pw");
  orvlib::OrvaneClient client;
  client.Config = {&auth, &http, auth.Hostname};
  auto body = orvlib::sendRequest(client, orvlib::makeRequest("get", "/sys/status", "S"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "send failed: Post \"https://h:1/jsonrpc?\": connection refused");
}

}  // namespace
