/*
 * Checks how a client gets, verifies and gives up its session. newClient takes a session given in
 * auth without any request; otherwise it tries the stored one through checkSession, and falls back
 * to Login when there is none or it is refused. Login normally posts the credentials to the
 * device, but takes a token first when the cloud settings match the host. Queued answers drive
 * each path, and the fixture searches the log for password, session and token after each test. The
 * cloud settings are shared between tests, so they are reset around each one.
 */
#include "orvanelib/transport/session.hpp"

#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace {

using testing_support::FakeHttp;

class SessionTest : public testing_support::ClientTest {
 protected:
  void SetUp() override {
    auth = orvlib::newAuth("10.0.0.1:443", "admin", "pw-secret");
    // The base fixture may hand over a client that already has a session. Clearing it gives the
    // failed login cases a meaning when they expect it to be empty.
    client.Session.clear();
    // These settings belong to no client object, so a cloud test would otherwise change the login
    // path of the tests after it.
    orvlib::setCloudSettings({});
  }
  void TearDown() override {
    // The secrets are distinctive strings, so a plain search finds them in whatever line they were
    // written. The log is printed on failure to show where.
    EXPECT_EQ(logText.find("pw-secret"), std::string::npos) << logText;
    EXPECT_EQ(logText.find("sess-secret"), std::string::npos) << logText;
    EXPECT_EQ(logText.find("tok-secret"), std::string::npos) << logText;
    orvlib::setCloudSettings({});
  }
};

// The session sits beside result at the top level, not inside the result entry.
constexpr const char* kLoginOk = R"({"result":[{"status":{"code":0,"message":"OK"},)"
                                 R"("url":"sys/login/user"}],"session":"sess-secret"})";

TEST_F(SessionTest, GivenSessionIsTakenWithoutRequest) {
  auth.Session = "sess-secret";
  // The third argument is the stored session text; empty means there is none. This local client
  // hides the fixture's member of the same name.
  auto client = orvlib::newClient(auth, http, "");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Session, "sess-secret");
  EXPECT_TRUE(http.posts.empty());
}

TEST_F(SessionTest, NormalLoginSendsCredentialsAndKeepsSession) {
  http.answer(kLoginOk);
  auto client = orvlib::newClient(auth, http, "");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Session, "sess-secret");
  // A session gained by login is kept in the client only; auth is left as it was. Compare the
  // stored session below, which is copied into auth as well.
  EXPECT_TRUE(auth.Session.empty());
  ASSERT_EQ(http.posts.size(), 1u);
  // The session member is sent empty, since none exists before login.
  EXPECT_EQ(http.posts[0].body,
            R"({"method":"exec","params":[{"url":"sys/login/user","data":{"passwd":"pw-secret",)"
            R"("user":"admin"},"option":"","scope member":null,"expand datasrc":null}],)"
            R"("session":"","verbose":0,"sub fetch":0})");
}

TEST_F(SessionTest, AcceptedStoredSessionNeedsNoLogin) {
  http.answer(R"({"result":[{"status":{"code":0,"message":"OK"}}]})");
  auto client = orvlib::newClient(auth, http, "sess-secret");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Session, "sess-secret");
  EXPECT_EQ(auth.Session, "sess-secret");
  // The one request is the check; a login would have made it two.
  EXPECT_EQ(http.posts.size(), 1u);
  EXPECT_NE(logText.find("Session in session file is ok"), std::string::npos);
}

TEST_F(SessionTest, RejectedStoredSessionLeadsToLoginWithoutCritical) {
  // Code -11 is the normal sign of an expired session, so it leads to a login without a CRITICAL
  // line.
  http.answer(R"({"result":[{"status":{"code":-11,"message":"No permission"}}]})");
  http.answer(kLoginOk);
  // The old session contains "sess-secret", so the search in TearDown would also find this longer
  // text in the log.
  auto client = orvlib::newClient(auth, http, "sess-secret-old");
  ASSERT_TRUE(client);
  EXPECT_EQ(http.posts.size(), 2u);
  EXPECT_EQ(logText.find("CRITICAL"), std::string::npos);
  EXPECT_NE(logText.find("Session in session file is not ok, normal login"), std::string::npos);
}

TEST_F(SessionTest, OtherCheckCodeIsLoggedCriticalThenLogin) {
  // Any other non-zero code, here -6, says nothing certain about the session. It is logged as
  // critical with the session masked, and the login still follows.
  http.answer(R"({"result":[{"status":{"code":-6,"message":"x"}}]})");
  http.answer(kLoginOk);
  auto client = orvlib::newClient(auth, http, "sess-secret-old");
  ASSERT_TRUE(client);
  EXPECT_NE(logText.find("Cannot check session *****: Failed to verify session, code: -6"),
            std::string::npos);
}

// The verdict has two parts: valid false with an empty error means the session was judged and
// refused, while valid false with an error means no judgement was possible.
struct CheckCase {
  const char* name;
  const char* answer;
  bool valid;
  const char* error;  // "" for none
};

// gtest shows a case by its name in test listings.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

// Deriving from SessionTest gives each case its own fixture, including the search for secrets in
// the log.
class CheckSessionTest : public SessionTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckSessionTest, GivesVerdict) {
  const CheckCase& c = GetParam();
  http.answer(c.answer);
  // The session to check is passed in; the client's own is empty at this point.
  auto verdict = orvlib::checkSession(client, "sess-secret");
  EXPECT_EQ(verdict.Valid, c.valid);
  // A missing error compares as the empty string, which matches the table's "" for none.
  EXPECT_EQ(verdict.Err ? verdict.Err->text : "", c.error);
}

// A fractional code loses its fraction before it is compared, so -11.7 counts as -11 and reads as
// expired. Text that is not JSON or has no result member gives "Failed to connect". A result of
// the wrong shape gives "Failed to verify session", except that a null first entry and a code that
// is not a number are just not valid, with no error.
INSTANTIATE_TEST_SUITE_P(
    Answers, CheckSessionTest,
    ::testing::Values(
        CheckCase{"Valid", R"({"result":[{"status":{"code":0}}]})", true, ""},
        // The answer is logged at TRACE: its session members are masked
        // whatever their letter case (TearDown looks for the secret).
        CheckCase{"SessionMembersInAnyCase",
                  R"({"result":[{"status":{"code":0}}],"Session":"sess-secret",)"
                  R"("SESSION":"sess-secret","session":"sess-secret"})",
                  true, ""},
        CheckCase{"Expired", R"({"result":[{"status":{"code":-11}}]})", false, ""},
        CheckCase{"FractionTruncated", R"({"result":[{"status":{"code":-11.7}}]})", false, ""},
        CheckCase{"OtherCode", R"({"result":[{"status":{"code":-6}}]})", false,
                  "Failed to verify session, code: -6"},
        CheckCase{"NotJson", "<html>", false, "Failed to connect"},
        CheckCase{"NoResult", R"({"x":1})", false, "Failed to connect"},
        CheckCase{"NullFirst", R"({"result":[null]})", false, ""},
        CheckCase{"NoStatus", R"({"result":[{}]})", false, "Failed to verify session"},
        CheckCase{"CodeNotNumber", R"({"result":[{"status":{"code":"0"}}]})", false, ""},
        CheckCase{"ResultNotList", R"({"result":"x"})", false, "Failed to verify session"},
        CheckCase{"EmptyList", R"({"result":[]})", false, "Failed to verify session"},
        CheckCase{"FirstNotObject", R"({"result":[3]})", false, "Failed to verify session"},
        CheckCase{"StatusNotObject", R"({"result":[{"status":[0]}]})", false,
                  "Failed to verify session"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LoginCase {
  const char* name;
  const char* answer;
  const char* error;    // "" for success
  const char* session;  // expected session on success
};

void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class LoginTest : public SessionTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginTest, JudgesAnswer) {
  const LoginCase& c = GetParam();
  http.answer(c.answer);
  auto login = orvlib::Login(client);
  // True when the error text has at least one character, that is, when the case expects a failure.
  if (*c.error) {
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().text, c.error);
    // A failed login must not leave a partial session behind.
    EXPECT_TRUE(client.Session.empty());
  } else {
    ASSERT_TRUE(login) << login.error().text;
    EXPECT_EQ(client.Session, c.session);
  }
}

// Two successes carry no real session: an answer with code 0 but no session member yields the text
// "<nil>", and a null first entry leaves the session empty. As in the check, an unreadable body or
// a missing result is reported as a connection failure, and the other odd shapes as a login
// failure.
INSTANTIATE_TEST_SUITE_P(
    Answers, LoginTest,
    ::testing::Values(
        LoginCase{"Success", kLoginOk, "", "sess-secret"},
        LoginCase{"NoSessionMember", R"({"result":[{"status":{"code":0}}]})", "", "<nil>"},
        LoginCase{"NullFirstElement", R"({"result":[null]})", "", ""},
        LoginCase{"Refused", R"({"result":[{"status":{"code":-22,"message":"Login fail"}}]})",
                  "failed to login, please verify IP and credentials", ""},
        LoginCase{"NoStatus", R"({"result":[{"url":"x"}]})", "failed to login", ""},
        LoginCase{"CodeNotNumber", R"({"result":[{"status":{"code":null}}]})", "failed to login",
                  ""},
        LoginCase{"NotJson", "<html>500</html>", "failed to connect", ""},
        LoginCase{"NoResult", R"({"session":"s"})", "failed to connect", ""},
        LoginCase{"EmptyList", R"({"result":[]})", "failed to login", ""},
        LoginCase{"StatusNotObject", R"({"result":[{"status":"ok"}]})", "failed to login", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, LoginFailureIsLoggedByNewClient) {
  http.answer(R"({"result":[{"status":{"code":-22}}]})");
  auto client = orvlib::newClient(auth, http, "");
  ASSERT_FALSE(client);
  // newClient puts its own "Failed to connect " before the error text of Login, which is why the
  // two phrases run together.
  EXPECT_NE(logText.find("Failed to connect failed to login, please verify IP and credentials"),
            std::string::npos);
}

TEST_F(SessionTest, CloudLoginExchangesTokenForSession) {
  orvlib::setCloudSettings({"10.0.0", "token.example:8443"});
  http.answer(R"({"access_token":"tok-secret"})");
  http.answer(R"({"session":"sess-secret"})");
  ASSERT_TRUE(orvlib::Login(client));
  EXPECT_EQ(client.Session, "sess-secret");
  ASSERT_EQ(http.posts.size(), 2u);
  // The first request goes to the token host with the credentials; the second goes to the device
  // and carries only the token.
  EXPECT_EQ(http.posts[0].url, "https://token.example:8443/api/v1/oauth/token/");
  EXPECT_EQ(http.posts[0].body,
            R"({"client_id":"Orvane","grant_type":"password","password":"pw-secret",)"
            R"("username":"admin"})");
  EXPECT_EQ(http.posts[1].url, "https://10.0.0.1:443/p/nimbrel_jsonrpc_login/?");
  EXPECT_EQ(http.posts[1].body, R"({"access_token":"tok-secret"})");
  EXPECT_NE(logText.find("Nimbrel device"), std::string::npos);
}

TEST_F(SessionTest, CloudTokenErrorIsReturnedAsItsText) {
  orvlib::setCloudSettings({"10.0.0", "token.example"});
  // An error member in the token answer ends the login: its text becomes the error, and no request
  // reaches the device.
  http.answer(R"({"error":"invalid_grant"})");
  auto login = orvlib::Login(client);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text, "invalid_grant");
  EXPECT_EQ(http.posts.size(), 1u);
}

TEST_F(SessionTest, CloudMissingTokenIsSentAsNil) {
  orvlib::setCloudSettings({"10.0.0", "token.example"});
  // With neither a token nor an error in the answer the login goes on, and the second request
  // carries the text "<nil>" as its token.
  http.answer(R"({})");
  http.answer(R"({"session":"sess-secret"})");
  ASSERT_TRUE(orvlib::Login(client));
  EXPECT_EQ(http.posts[1].body, R"({"access_token":"<nil>"})");
}

TEST_F(SessionTest, LogoutIgnoresTheAnswer) {
  // Even a refusal from the server counts as a finished logout.
  http.answer(R"({"result":[{"status":{"code":-11,"message":"no"}}]})");
  client.Session = "sess-secret";
  EXPECT_TRUE(orvlib::Logout(client));
  EXPECT_NE(http.posts[0].body.find(R"("url":"sys/logout")"), std::string::npos);
  // Logout does not clear the client, so the old session text is still there afterwards.
  EXPECT_EQ(client.Session, "sess-secret");
}

TEST_F(SessionTest, LogoutSendFailureIsLogged) {
  http.failWith("Post \"x\": connection refused");
  client.Session = "sess-secret";
  // Only a failed exchange makes Logout fail.
  EXPECT_FALSE(orvlib::Logout(client));
  EXPECT_NE(logText.find("Send failed: Post \"x\": connection refused"), std::string::npos);
}

}  // namespace
