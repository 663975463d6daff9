// The client library's transport and session handling against orvane-sim
// over real HTTPS on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "orvanelib/transport/client.hpp"
#include "orvanelib/transport/envelope.hpp"
#include "orvanelib/transport/http.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "orvanelib/transport/session.hpp"
#include "tests/support/helpers.hpp"
#include "util/interrupt.hpp"
#include "util/log.hpp"

namespace e2e {
namespace {

// Runs the client library inside the test process, where the certificate variable, logger,
// transport limits, cloud settings and interrupt flag are shared by all tests; SetUp and TearDown
// set and restore them. A test gets its client from connect(), which goes through newClient, or
// from unconnected(), which fills one in by hand without any request. Both keep the credentials in
// auth_ and share http_, and the library's log lines land in logLines_.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before trust() overwrites the variable, since setenv may invalidate the
    // pointer from getenv. An unset variable leaves savedCertFile_ empty, so TearDown can tell it
    // from one set to an empty text.
    if (const char* old = std::getenv("SSL_CERT_FILE")) savedCertFile_ = old;
    trust(tls().ca);
    logger_.setLevel(util::Level::Trace);
    logger_.setWriter([this](std::string_view line) { logLines_.emplace_back(line); });
    // The current logger has to be taken before setLogger replaces it, or TearDown would have
    // nothing to put back.
    previousLogger_ = &orvlib::log();
    orvlib::setLogger(logger_);
    orvlib::setCloudSettings({});
  }

  void TearDown() override {
    // The interrupt tests end with a stop still requested; without this reset, requests of the
    // next test in the process would be refused.
    util::resetInterrupt();
    orvlib::setTransportLimits({});
    // logger_ is destroyed with the fixture and its writer captures this, so the library must not
    // keep using it after the test.
    orvlib::setLogger(*previousLogger_);
    orvlib::setCloudSettings({});
    if (savedCertFile_) {
      setenv("SSL_CERT_FILE", savedCertFile_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  // The trust store that the next TLS connection of the client uses.
  static void trust(const std::string& caFile) { setenv("SSL_CERT_FILE", caFile.c_str(), 1); }

  // Tries the session in `stored` first when there is one, and logs in otherwise. Each call
  // replaces auth_, so what an earlier connect() left there, such as an accepted session, is gone.
  util::Result<orvlib::OrvaneClient> connect(const SimServer& sim, std::string stored = "",
                                             std::string passwd = std::string(kPassword)) {
    auth_ = orvlib::newAuth(sim.target(), std::string(kUser), std::move(passwd));
    return orvlib::newClient(auth_, *http_, stored);
  }

  // A client with a session string but no exchange yet.
  orvlib::OrvaneClient unconnected(const SimServer& sim, std::string session = "s") {
    auth_ = orvlib::newAuth(sim.target(), std::string(kUser), std::string(kPassword));
    orvlib::OrvaneClient client;
    // The client points to auth_ and http_ instead of owning them: it must not outlive the
    // fixture, and a later connect() changes the credentials it sees.
    client.Config.Auth = &auth_;
    client.Config.HTTPCon = http_.get();
    client.Config.FwTarget = auth_.Hostname;
    client.Session = std::move(session);
    return client;
  }

  // Looks for the text within single lines, so a text that spans two log lines is not found.
  bool logged(std::string_view text) const {
    for (const auto& line : logLines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string allLogs() const {
    std::string out;
    for (const auto& line : logLines_) out += line + "\n";
    return out;
  }

  util::Logger* previousLogger_ = nullptr;
  util::Logger logger_{"zuvedur"};
  std::vector<std::string> logLines_;
  orvlib::Auth auth_;
  // One HTTP client serves every orvlib client a test makes, so a second connect() runs on the
  // same HttpClient as the first.
  std::unique_ptr<orvlib::HttpClient> http_ = orvlib::newHttpClient();

 private:
  std::optional<std::string> savedCertFile_;
};

TEST_F(TransportTest, LoginGivesTheServersSession) {
  SimServer sim(Fleet{});
  auto client = connect(sim);
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ(sim.sessions(), std::vector<std::string>{client->Session});
  // A fresh login puts the session in the client only. auth_.Session is filled when a stored
  // session is accepted, as AcceptedStoredSessionNeedsNoLogin checks.
  EXPECT_TRUE(auth_.Session.empty());

  auto logins = sim.requests("sys/login/user");
  ASSERT_EQ(logins.size(), 1u);
  // There is no session yet when the login goes out, so the envelope carries an empty one.
  EXPECT_EQ(logins[0].at("session").as_string(), "");
  EXPECT_EQ(logins[0].at("params").at(0).at("data"),
            (json::object{{"passwd", kPassword}, {"user", kUser}}));
}

// A non-empty error must equal the whole error text and also appear in the log after "Failed to
// connect ". With an empty one the login must succeed and give exactly `session`; for failing
// cases that field is not looked at.
struct LoginFailureCase {
  const char* name;
  json::object fault;  // on the login call
  const char* error;   // empty: login succeeds
  const char* session;
};

// gtest shows a case by its name in test listings.
void PrintTo(const LoginFailureCase& c, std::ostream* out) { *out << c.name; }

class LoginAnswerTest : public TransportTest,
                        public ::testing::WithParamInterface<LoginFailureCase> {};

TEST_P(LoginAnswerTest, ReadsTheAnswer) {
  json::object fault = GetParam().fault;
  // The parameter is const, so the url is added to a copy. It ties the fault to the login call and
  // leaves other requests to the simulator's normal answers.
  fault["url"] = "sys/login/user";
  SimServer sim(Fleet{}.fault(fault));
  auto client = connect(sim);
  if (std::string_view(GetParam().error).empty()) {
    ASSERT_TRUE(client) << client.error().text;
    EXPECT_EQ(client->Session, GetParam().session);
  } else {
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text, GetParam().error);
    EXPECT_TRUE(logged(std::string("Failed to connect ") + GetParam().error)) << allLogs();
  }
}

// The cases mark the borders between the outcomes. A refusal code such as -22 blames the
// credentials; a status that is missing, or whose code is the text "0" instead of a number, is
// only "failed to login"; an answer without a result, or one that is not JSON, is "failed to
// connect". Two odd answers still count as success: a null result gives an empty session, and code
// 0 without a session member gives the text "<nil>".
INSTANTIATE_TEST_SUITE_P(
    Answers, LoginAnswerTest,
    ::testing::Values(
        LoginFailureCase{"Refused",
                         {{"code", -22}, {"message", "Login fail"}},
                         "failed to login, please verify IP and credentials",
                         ""},
        LoginFailureCase{
            "NoStatus",
            {{"action", "reply"}, {"reply", {{"result", json::array{json::object{}}}}}},
            "failed to login",
            ""},
        LoginFailureCase{
            "CodeNotANumber",
            {{"action", "reply"},
             {"reply", {{"result", json::array{json::object{{"status", {{"code", "0"}}}}}}}}},
            "failed to login",
            ""},
        LoginFailureCase{
            "NoResult", {{"action", "reply"}, {"reply", {{"id", 1}}}}, "failed to connect", ""},
        LoginFailureCase{"HtmlPage",
                         {{"action", "raw"}, {"http_status", 500}, {"body", "<html>Oops</html>"}},
                         "failed to connect",
                         ""},
        LoginFailureCase{"NullResult",
                         {{"action", "reply"}, {"reply", {{"result", json::array{nullptr}}}}},
                         "",
                         ""},
        LoginFailureCase{"NoSessionMember", {{"code", 0}, {"message", "OK"}}, "", "<nil>"}),
    [](const auto& info) { return std::string(info.param.name); });

// The simulator's own password check refuses here, without an injected fault, and the client must
// give the same text as for the injected code -22. No session may be left behind.
TEST_F(TransportTest, WrongPasswordIsRefused) {
  SimServer sim(Fleet{});
  auto client = connect(sim, "", "not-the-password");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text, "failed to login, please verify IP and credentials");
  EXPECT_TRUE(sim.sessions().empty());
}

TEST_F(TransportTest, AcceptedStoredSessionNeedsNoLogin) {
  SimServer sim(Fleet{});
  auto first = connect(sim);
  ASSERT_TRUE(first);
  std::string stored = first->Session;
  // Drops the first login from the record, so the count below covers the second connect() alone.
  sim.clearRequests();

  auto second = connect(sim, stored);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Session, stored);
  // connect() made auth_ anew, so this value can only come from the stored session being accepted.
  EXPECT_EQ(auth_.Session, stored);
  auto requests = sim.requests();
  // A single request proves that the session check replaced the login instead of preceding it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("url").as_string(), "/sys/status");
  EXPECT_EQ(requests[0].at("session").as_string(), stored);
  EXPECT_TRUE(logged("Session in session file is ok"));
}

// `fault` replaces the answer to the session check, not to the login that follows. `critical` is
// filled only where the check itself went wrong; a session the server merely does not know is an
// ordinary event.
struct StaleSessionCase {
  const char* name;
  json::object fault;    // on the session check; empty: the real -11
  const char* critical;  // expected CRITICAL text, empty for none
};

void PrintTo(const StaleSessionCase& c, std::ostream* out) { *out << c.name; }

class StaleSessionTest : public TransportTest,
                         public ::testing::WithParamInterface<StaleSessionCase> {};

TEST_P(StaleSessionTest, FallsBackToLogin) {
  Fleet fleet;
  // Without a fault the simulator judges the session itself, and it never gave out this one.
  if (!GetParam().fault.empty()) {
    json::object fault = GetParam().fault;
    fault["url"] = "/sys/status";
    fleet.fault(fault);
  }
  SimServer sim(fleet);
  auto client = connect(sim, "expired-session\n");
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_NE(client->Session, "expired-session\n");
  EXPECT_EQ(sim.requests("sys/login/user").size(), 1u);
  EXPECT_TRUE(logged("Session in session file is not ok, normal login"));
  if (std::string_view(GetParam().critical).empty()) {
    // An expired session must lead to a login without any complaint about the check, or users
    // would see an error on a normal run.
    EXPECT_FALSE(logged("Cannot check session")) << allLogs();
  } else {
    EXPECT_TRUE(logged(GetParam().critical)) << allLogs();
  }
}

// Each way the check can fail has its own text: another code is quoted (-6), a reply without a
// status has no code to quote, and a body that is not JSON counts as a failed connection. All four
// cases still end in a normal login, and the session is shown as ***** in the expected texts.
INSTANTIATE_TEST_SUITE_P(
    Answers, StaleSessionTest,
    ::testing::Values(StaleSessionCase{"Unknown", {}, ""},
                      StaleSessionCase{
                          "OtherCode",
                          {{"code", -6}, {"message", "busy"}},
                          "Cannot check session *****: Failed to verify session, code: -6"},
                      StaleSessionCase{"NoStatus",
                                       {{"action", "reply"},
                                        {"reply", {{"result", json::array{json::object{}}}}}},
                                       "Cannot check session *****: Failed to verify session"},
                      StaleSessionCase{"NotJson",
                                       {{"action", "raw"}, {"body", "garbage"}},
                                       "Cannot check session *****: Failed to connect"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, CloudLoginExchangesATokenForASession) {
  SimServer sim(Fleet{});
  // The one simulator plays both parts: its address matches the cloud host setting, and its host
  // and port are given as the token server.
  orvlib::setCloudSettings({"127.0.0.1", sim.target()});
  auto client = connect(sim);
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ(sim.sessions(), std::vector<std::string>{client->Session});
  EXPECT_TRUE(logged("Nimbrel device"));
  EXPECT_TRUE(sim.requests("sys/login/user").empty());

  auto requests = sim.requests();
  // Two requests in a fixed order: the password buys a token, and the token then buys the session.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].at("path").as_string(), "/api/v1/oauth/token/");
  // Compares the raw text, so the order of the members and the lack of spaces count as well as the
  // values.
  EXPECT_EQ(requests[0].at("raw").as_string(),
            std::string(R"({"client_id":"Orvane","grant_type":"password","password":")") +
                std::string(kPassword) + R"(","username":"admin"})");
  EXPECT_EQ(requests[1].at("path").as_string(), "/p/nimbrel_jsonrpc_login/");
}

TEST_F(TransportTest, CloudTokenErrorIsTheLoginError) {
  SimServer sim(
      Fleet{}.set("cloud", json::object{{"token_mode", "error"}, {"error", "invalid_grant"}}));
  orvlib::setCloudSettings({"127.0.0.1", sim.target()});
  auto client = connect(sim);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text, "invalid_grant");
  // A failed token request must end the login; going on would ask for a session with no token to
  // show.
  EXPECT_EQ(sim.requests().size(), 1u);  // no session request
}

// A token answer without a token is not treated as an error. The missing value becomes the text
// "<nil>", which is sent as the access token, and the session that comes out is "<nil>" too, so a
// successful connect() does not prove a usable session here.
TEST_F(TransportTest, CloudAnswerWithoutTokenSendsNil) {
  SimServer sim(Fleet{}.set("cloud", json::object{{"token_mode", "empty"}}));
  orvlib::setCloudSettings({"127.0.0.1", sim.target()});
  auto client = connect(sim);
  ASSERT_TRUE(client) << client.error().text;
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].at("body"), (json::object{{"access_token", "<nil>"}}));
  EXPECT_EQ(client->Session, "<nil>");  // the simulator refuses the token
}

TEST_F(TransportTest, LogoutEndsTheSession) {
  SimServer sim(Fleet{});
  auto client = connect(sim);
  ASSERT_TRUE(client);
  std::string session = client->Session;
  EXPECT_TRUE(orvlib::Logout(*client));
  EXPECT_TRUE(sim.sessions().empty());
  // Logging out ends the session on the server but leaves its text in the client, so a caller
  // cannot tell from Session whether it is still valid.
  EXPECT_EQ(client->Session, session);
  auto logouts = sim.requests("sys/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].at("session").as_string(), session);
}

// Success from Logout does not mean that the server ended the session: an HTTP 500 with no JSON
// gives the same result.
TEST_F(TransportTest, LogoutIgnoresTheAnswer) {
  SimServer sim(Fleet{}.fault({{"url", "sys/logout"}, {"action", "raw"}, {"http_status", 500}}));
  auto client = connect(sim);
  ASSERT_TRUE(client);
  EXPECT_TRUE(orvlib::Logout(*client));
}

TEST_F(TransportTest, HttpErrorPageIsReturnedAsTheBody) {
  const std::string page = "<html><body><h1>500 Internal Server Error</h1></body></html>";
  SimServer sim(Fleet{}.fault({{"url", "/sys/status"},
                               {"action", "raw"},
                               {"http_status", 500},
                               {"content_type", "text/html"},
                               {"body", page}}));
  auto client = unconnected(sim);
  auto body = orvlib::sendRequest(client, orvlib::makeRequest("get", "/sys/status", "s"));
  // The status 500 is not turned into an error by sendRequest; the caller gets the page as it came
  // and has to notice that it is no JSON answer. The HtmlPage login case shows such a caller
  // reporting "failed to connect".
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, page);
}

TEST_F(TransportTest, RequestsAreSentAsCompactEnvelopes) {
  SimServer sim(Fleet{});
  auto client = connect(sim);
  ASSERT_TRUE(client);
  sim.clearRequests();
  ASSERT_TRUE(
      orvlib::sendRequest(*client, orvlib::makeRequest("get", "/sys/status", client->Session)));
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The exact bytes are checked: member order, the names with a space in them, and unset values
  // sent as null, "" or 0 instead of being left out. A change in the encoder that keeps the JSON
  // equal but reorders it fails here.
  EXPECT_EQ(
      requests[0].at("raw").as_string(),
      R"({"method":"get","params":[{"url":"/sys/status","data":null,"option":"","scope member":null,)"
      R"("expand datasrc":null}],"session":")" +
          client->Session + R"(","verbose":0,"sub fetch":0})");
}

// A body far larger than what leaves with the headers arrives whole, once.
TEST_F(TransportTest, LargeRequestBodyArrivesWhole) {
  SimServer sim(Fleet{});
  auto client = connect(sim);
  ASSERT_TRUE(client);
  sim.clearRequests();
  auto request = orvlib::makeRequest("set", "/sys/status", client->Session);
  const std::string large(300000, 'x');
  // makeRequest leaves the data null, so the large value is put into the first parameter
  // afterwards.
  request.Params[0].Data = boost::json::object{{"text", large}};
  ASSERT_TRUE(orvlib::sendRequest(*client, request));
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string raw(requests[0].at("raw").as_string());
  // Equality with the encoder's output shows that nothing was lost or changed on the way; the
  // search below shows that the encoder itself kept the whole text.
  EXPECT_EQ(raw, orvlib::encodeRequest(request));
  EXPECT_NE(raw.find(large), std::string::npos);
}

TEST_F(TransportTest, ClosedConnectionIsASendFailure) {
  SimServer sim(Fleet{}.fault({{"url", "/sys/status"}, {"action", "close"}}));
  auto client = unconnected(sim);
  auto body = orvlib::sendRequest(client, orvlib::makeRequest("get", "/sys/status", "s"));
  ASSERT_FALSE(body);
  // Only the prefix is fixed, because this test does not depend on how the rest describes the
  // closed connection.
  EXPECT_TRUE(body.error().text.starts_with("send failed: ")) << body.error().text;
}

TEST_F(TransportTest, UnreachableServer) {
  auto sim = std::make_unique<SimServer>(Fleet{});
  // The object is kept after stop(), since target() is still needed to build the client and the
  // expected message.
  sim->stop();  // its port is now closed
  auto client = unconnected(*sim);
  auto body = orvlib::sendRequest(client, orvlib::makeRequest("get", "/sys/status", "s"));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().text.starts_with("send failed: Post \"https://" + sim->target()))
      << body.error().text;
  // The log carries the same message without the 13 characters of "send failed: ", so the part
  // from "Post" on is searched for.
  EXPECT_TRUE(logged(body.error().text.substr(std::string("send failed: ").size()))) << allLogs();

  // With a stored session there are two attempts, the check and then the login it falls back to.
  // Both fail, and each has to leave its own line.
  auto login = connect(*sim, "stored");
  ASSERT_FALSE(login);
  EXPECT_TRUE(logged("Cannot check session *****: ")) << allLogs();
  EXPECT_TRUE(logged("Failed to connect ")) << allLogs();
}

// Only the value "other" changes the trust store; any other text in `trusted` leaves the test CA
// that SetUp installed.
struct UntrustedCase {
  const char* name;
  bool wrongHost;       // serve a certificate for another name
  const char* trusted;  // "other": the unrelated CA only
  const char* advice;   // what the error tells the user to check
};

void PrintTo(const UntrustedCase& c, std::ostream* out) { *out << c.name; }

class UntrustedTest : public TransportTest, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedTest, CertificateIsRejected) {
  SimOptions options;
  // Certificate and key are replaced together, as they must belong to each other for the server to
  // start TLS with them.
  if (GetParam().wrongHost) options = {tls().wrongHostCert, tls().wrongHostKey};
  SimServer sim(Fleet{}, options);
  // Has to come before connect(), because the trust store counts from the next TLS connection on.
  if (std::string_view(GetParam().trusted) == "other") trust(tls().otherCa);

  auto client = connect(sim);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().text.find("x509: "), std::string::npos) << client.error().text;
  EXPECT_NE(client.error().text.find(GetParam().advice), std::string::npos) << client.error().text;
  EXPECT_TRUE(logged("x509 error: ")) << allLogs();
  // The client must give up during the handshake: had a request arrived, it would have carried the
  // password to a server that was not verified.
  EXPECT_TRUE(sim.requests().empty());
}

// Each case has one thing wrong. UnknownCa serves the right name under a CA the client does not
// trust, so the advice is about SSL_CERT_FILE. WrongHost is signed by the trusted CA, so the
// advice must name both the host asked for and the one in the certificate.
INSTANTIATE_TEST_SUITE_P(
    Certificates, UntrustedTest,
    ::testing::Values(UntrustedCase{"UnknownCa", false, "other",
                                    "; to trust a private CA for this run, set "
                                    "SSL_CERT_FILE to its PEM file"},
                      UntrustedCase{"WrongHost", true, "test",
                                    "; asked for \"127.0.0.1\", the certificate is for "
                                    "DNS:wrong.example"}),
    [](const auto& info) { return std::string(info.param.name); });

// A certificate the trusted CA did issue, but expired: the error says so,
// and when, not that the CA did not issue it.
TEST_F(TransportTest, ExpiredCertificateSaysItExpired) {
  SimServer sim(Fleet{}, SimOptions{tls().expiredCert, tls().expiredKey});
  auth_ = orvlib::newAuth(sim.target(), std::string(kUser), std::string(kPassword));
  // The CA is given through auth_ here, which is why the test calls newClient itself: connect()
  // would replace auth_ and lose the setting.
  auth_.CAFile = tls().ca;
  auto client = orvlib::newClient(auth_, *http_, "");
  ASSERT_FALSE(client);
  const std::string& text = client.error().text;
  EXPECT_NE(text.find("x509: "), std::string::npos) << text;
  EXPECT_NE(text.find("; the server's certificate expired on 2020-01-02 00:00:00 UTC"),
            std::string::npos)
      << text;
  // Wording about who issued the certificate would send the user after the CA, although only the
  // date is wrong.
  EXPECT_EQ(text.find("issued"), std::string::npos) << text;
}

// Walks through password login, stored session, a plain request, logout and cloud login, so that
// each of these paths has had its chance to log a secret before the lines are searched.
TEST_F(TransportTest, NoSecretInTraceLogs) {
  SimServer sim(Fleet{});
  auto client = connect(sim);
  ASSERT_TRUE(client);
  std::string normalSession = client->Session;
  auto again = connect(sim, normalSession);
  ASSERT_TRUE(again);
  ASSERT_TRUE(
      orvlib::sendRequest(*again, orvlib::makeRequest("get", "/sys/status", again->Session)));
  ASSERT_TRUE(orvlib::Logout(*again));
  orvlib::setCloudSettings({"127.0.0.1", sim.target()});
  auto cloud = connect(sim);
  ASSERT_TRUE(cloud);

  auto state = sim.state();
  // Exactly one token exists, so taking the first below covers all of them.
  ASSERT_EQ(state.at("tokens").as_array().size(), 1u);
  std::vector<std::string> secrets{std::string(kPassword), normalSession, cloud->Session,
                                   std::string(state.at("tokens").at(0).as_string())};
  // Guards the loop below, which would also pass if no lines had been captured at all: at least
  // one masked value must be there.
  EXPECT_TRUE(logged("*****"));
  for (const auto& secret : secrets) {
    EXPECT_EQ(allLogs().find(secret), std::string::npos) << secret << " in\n" << allLogs();
  }
}

TEST_F(TransportTest, OneClientUsesOneConnection) {
  SimServer sim(Fleet{});
  auto client = connect(sim);
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        orvlib::sendRequest(*client, orvlib::makeRequest("get", "/sys/status", client->Session)));
  }
  ASSERT_TRUE(orvlib::Logout(*client));
  auto requests = sim.requests();
  // One login, three status requests and one logout.
  ASSERT_EQ(requests.size(), 5u);
  // The port recorded with a request tells its connection apart: the same value in all five means
  // that nothing was reconnected in between.
  for (const auto& request : requests) EXPECT_EQ(request.at("port"), requests[0].at("port"));
  EXPECT_EQ(sim.stop(), 0);  // the idle kept-alive connection does not hold the server
}

// A TCP listener on 127.0.0.1 that is no HTTPS server. `Silent` never
// accepts: the kernel completes the TCP handshake and the TLS one never
// starts. `PlainHttp` answers the first connection with a plain HTTP error.
class RawListener {
 public:
  enum class Mode { Silent, PlainHttp };

  explicit RawListener(Mode mode) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel pick a free one, so tests running at the same time do not
    // collide. getsockname then writes the chosen port back into the same structure, which is why
    // `address` is reused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is listening and a failure can no longer throw: an exception
    // with a running thread would end the process.
    if (mode == Mode::PlainHttp) server_ = std::thread([this] { answerOnce(); });
  }
  ~RawListener() {
    // The thread uses fd_, so it has to finish before the descriptor is closed, or it could act on
    // a number that was reused. The wait is bounded by the two polls of 20 s in answerOnce(),
    // about 40 s at worst.
    if (server_.joinable()) server_.join();
    close(fd_);
  }
  // A copy would close the same descriptor a second time.
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }

 private:
  void answerOnce() {
    pollfd waiting{fd_, POLLIN, 0};
    // Only 1 means that a connection is waiting. After 0, the timeout, or -1 the thread ends
    // without an answer, so a client that never comes cannot block the destructor for good.
    if (poll(&waiting, 1, 20000) != 1) return;
    int connection = accept(fd_, nullptr, nullptr);
    if (connection < 0) return;
    pollfd reading{connection, POLLIN, 0};
    char buffer[4096];
    // Takes in the client's first bytes before answering: closing a socket with unread input can
    // reset the connection, and the client might then lose the answer.
    if (poll(&reading, 1, 20000) == 1) (void)!read(connection, buffer, sizeof buffer);
    // Plain text where the client expects a TLS record is what leads to the "wrong version number"
    // message in PortWithoutTlsIsNamed.
    const std::string answer =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(connection, answer.data(), answer.size());
    close(connection);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread server_;
};

// Spells out the login arguments for a bare port, since withLogin takes a SimServer and
// RawListener is none.
std::vector<std::string> loginTo(int port) {
  return {"-host",      "127.0.0.1",        "-port",     std::to_string(port),
          "-user",      std::string(kUser), "-password", std::string(kPassword),
          "listDevices"};
}

// `env` sets the limits for the started program. `cause` may hold "{target}" once, as only the
// first one is replaced; the port is not known until the simulator runs.
struct RunFailureCase {
  const char* name;
  json::object loginFault;  // on the login call; empty: none
  std::vector<std::pair<std::string, std::string>> env;
  const char* cause;  // in the failure line; "{target}" stands for host:port
};

void PrintTo(const RunFailureCase& c, std::ostream* out) { *out << c.name; }

// Starts the real program instead of calling the library, so the limits come in through
// environment variables and the result is judged by exit status and output.
class TransportRunTest : public ::testing::TestWithParam<RunFailureCase> {};

// The run fails on the login with status 1 and a line that says why; the
// login request reached the server once.
TEST_P(TransportRunTest, FailsWithTheCause) {
  json::object fault = GetParam().loginFault;
  fault["url"] = "sys/login/user";
  SimServer sim(Fleet{}.fault(fault));
  RunOptions options;
  options.env = GetParam().env;
  // The test's own bound, far above the 1 or 2 s limits in the cases: with timedOut false, the
  // program must have stopped by itself.
  options.timeout = std::chrono::seconds(30);
  auto run = runZuvedur(withLogin(sim, {"listDevices"}), options);
  std::string cause = GetParam().cause;
  if (auto at = cause.find("{target}"); at != std::string::npos) {
    // 8 is the length of "{target}".
    cause.replace(at, 8, sim.target());
  }
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_FALSE(run.timedOut);
  EXPECT_NE(run.err.find(cause), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Post \"https://" + sim.target() + "/jsonrpc?\": "), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
  // A count of one also shows that a failed login is not tried again.
  EXPECT_EQ(sim.requests("sys/login/user").size(), 1u);
}

// Hang and SlowDrip go silent for longer than their 1 s window, SlowDrip by sending only every
// 2500 ms. The fast drips send 10 bytes a second, so a 2 s window brings about 20 bytes where the
// floor asks for 32. Oversized announces 200000 bytes against a cap of 1000; the chunked variant
// announces no length, so the cap must be noticed while reading. OversizedWholeAnswer sets only
// the second cap, and the message must name that variable.
INSTANTIATE_TEST_SUITE_P(
    Limits, TransportRunTest,
    ::testing::Values(
        RunFailureCase{"Hang",
                       {{"action", "hang"}},
                       {{"ZUVEDUR_STALL_TIMEOUT", "1"}},
                       "no data from {target} for 1 s (ZUVEDUR_STALL_TIMEOUT)"},
        RunFailureCase{"SlowDrip",
                       {{"action", "drip"}, {"interval_ms", 2500}},
                       {{"ZUVEDUR_STALL_TIMEOUT", "1"}},
                       "no data from {target} for 1 s (ZUVEDUR_STALL_TIMEOUT)"},
        // A byte every 100 ms never leaves a second of silence, but stays
        // under the floor of 16 bytes a second.
        // Its announced size passes the caps only without the one of the
        // answers held whole, which would refuse it at once.
        RunFailureCase{"FastEndlessDrip",
                       {{"action", "drip"}, {"interval_ms", 100}, {"size", 1000000000}},
                       {{"ZUVEDUR_STALL_TIMEOUT", "2"}, {"ZUVEDUR_MAX_WHOLE_ANSWER_BYTES", "0"}},
                       "no data from {target} for 2 s (ZUVEDUR_STALL_TIMEOUT)"},
        RunFailureCase{"FastDripOfTheAnswer",
                       {{"action", "drip"}, {"interval_ms", 100}, {"bytes", 1}},
                       {{"ZUVEDUR_STALL_TIMEOUT", "2"}},
                       "no data from {target} for 2 s (ZUVEDUR_STALL_TIMEOUT)"},
        RunFailureCase{"Oversized",
                       {{"action", "oversized"}, {"size", 200000}},
                       {{"ZUVEDUR_MAX_ANSWER_BYTES", "1000"}},
                       "the answer is larger than 1000 bytes (ZUVEDUR_MAX_ANSWER_BYTES)"},
        RunFailureCase{"OversizedChunked",
                       {{"action", "oversized"}, {"size", 200000}, {"chunked", true}},
                       {{"ZUVEDUR_MAX_ANSWER_BYTES", "1000"}},
                       "the answer is larger than 1000 bytes (ZUVEDUR_MAX_ANSWER_BYTES)"},
        RunFailureCase{"OversizedWholeAnswer",
                       {{"action", "oversized"}, {"size", 200000}, {"chunked", true}},
                       {{"ZUVEDUR_MAX_WHOLE_ANSWER_BYTES", "1000"}},
                       "the answer is larger than 1000 bytes (ZUVEDUR_MAX_WHOLE_ANSWER_BYTES)"},
        RunFailureCase{"SameOriginRedirect",
                       {{"action", "redirect"}, {"location", "/jsonrpc"}},
                       {},
                       "the server answered HTTP 307, a redirect to \"https://{target}/jsonrpc\"; "
                       "redirects are not followed"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SlowButAliveCase {
  const char* name;
  json::object loginFault;
};

void PrintTo(const SlowButAliveCase& c, std::ostream* out) { *out << c.name; }

// The counterpart of TransportRunTest: the same kind of slow answers, but on the permitted side of
// the limits, so that a stricter stall check cannot slip in unnoticed.
class SlowButAliveTest : public ::testing::TestWithParam<SlowButAliveCase> {};

// Under a 2 s stall window, a login answer that comes after a shorter
// silence, or drips faster than the floor for longer than a window, is read.
TEST_P(SlowButAliveTest, IsNotAStall) {
  json::object fault = GetParam().loginFault;
  fault["url"] = "sys/login/user";
  SimServer sim(Fleet{}.fault(fault));
  RunOptions options;
  options.env = {{"ZUVEDUR_STALL_TIMEOUT", "2"}};
  options.timeout = std::chrono::seconds(30);
  auto run = runZuvedur(withLogin(sim, {"listDevices"}), options);
  // Status 0 needs more than a login that was read: the device listing after it has to work as
  // well.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("ZUVEDUR_STALL_TIMEOUT"), std::string::npos) << run.err;
  EXPECT_EQ(sim.requests("sys/login/user").size(), 1u);
}

// The first case is silent for 1.5 s, less than the 2 s window, and then sends 64 bytes every 10
// ms. The second sends 4 bytes every 100 ms, which is 40 a second or about 80 in a window, above
// the 32 that 16 bytes a second would need.
INSTANTIATE_TEST_SUITE_P(
    Limits, SlowButAliveTest,
    ::testing::Values(
        SlowButAliveCase{
            "SilenceShorterThanTheWindow",
            {{"action", "drip"}, {"delay_ms", 1500}, {"bytes", 64}, {"interval_ms", 10}}},
        SlowButAliveCase{"DripAboveTheFloor",
                         {{"action", "drip"}, {"bytes", 4}, {"interval_ms", 100}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransportRun, AnswerWithinTheCapIsAccepted) {
  // A login answer of exactly the cap is read whole: the login is refused
  // for its content, not for its size.
  SimServer sim(
      Fleet{}.fault({{"url", "sys/login/user"}, {"action", "oversized"}, {"size", 5000}}));
  RunOptions options;
  options.env = {{"ZUVEDUR_MAX_ANSWER_BYTES", "5000"}};
  auto run = runZuvedur(withLogin(sim, {"listDevices"}), options);
  // The cap is inclusive: 5000 bytes pass a limit of 5000. The exit status is not checked, because
  // the run may fail for the content; only the name of the limit must not show up.
  EXPECT_EQ(run.err.find("ZUVEDUR_MAX_ANSWER_BYTES"), std::string::npos) << run.err;
}

TEST(TransportRun, RedirectElsewhereSendsNothingThere) {
  SimServer other(Fleet{});
  const std::string location = "https://" + other.target() + "/jsonrpc";
  // A 308 asks the client to repeat the same method and body at the new place, so following it
  // would hand the login request, password included, to the other server.
  SimServer sim(Fleet{}.fault({{"url", "sys/login/user"},
                               {"action", "redirect"},
                               {"location", location},
                               {"http_status", 308}}));
  auto run = runZuvedur(withLogin(sim, {"listDevices"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the server answered HTTP 308, a redirect to \"" + location +
                         "\"; redirects are not followed"),
            std::string::npos)
      << run.err;
  // Checked on the second simulator itself, since the error text alone would not prove that
  // nothing was sent there.
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(sim.requests("sys/login/user").size(), 1u);
}

TEST(TransportRun, CloudTokenRedirectIsRefused) {
  SimServer other(Fleet{});
  SimServer sim(
      Fleet{}.fault({{"path", "/api/v1/oauth/token/"},
                     {"action", "redirect"},
                     {"location", "https://" + other.target() + "/api/v1/oauth/token/"}}));
  RunOptions options;
  // The same two values that the fixture tests pass to setCloudSettings, here given through the
  // environment because the program runs on its own.
  options.env = {{"ZUVEDUR_CLOUD_HOST_PATTERN", "127.0.0.1"},
                 {"ZUVEDUR_CLOUD_TOKEN_HOST", sim.target()}};
  auto run = runZuvedur(withLogin(sim, {"listDevices"}), options);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("redirects are not followed"), std::string::npos) << run.err;
  EXPECT_TRUE(other.requests().empty());
}

// One variable with a value that must be refused; the message is expected to quote both.
struct BadLimitCase {
  const char* variable;
  const char* value;
};

TEST(TransportRun, InvalidLimitIsAnErrorBeforeAnyRequest) {
  SimServer sim(Fleet{});
  // A word, a sign, a fraction, a unit suffix and a number too big for 64 bits all get the same
  // message. An overflowing value must not be cut down or wrapped into some other limit without a
  // word.
  for (const auto& c :
       {BadLimitCase{"ZUVEDUR_CONNECT_TIMEOUT", "ten"}, BadLimitCase{"ZUVEDUR_STALL_TIMEOUT", "-1"},
        BadLimitCase{"ZUVEDUR_STALL_TIMEOUT", "1.5"},
        BadLimitCase{"ZUVEDUR_MAX_ANSWER_BYTES", "1G"},
        BadLimitCase{"ZUVEDUR_MAX_ANSWER_BYTES", "99999999999999999999999"},
        BadLimitCase{"ZUVEDUR_MAX_WHOLE_ANSWER_BYTES", "64M"}}) {
    RunOptions options;
    options.env = {{c.variable, c.value}};
    auto run = runZuvedur(withLogin(sim, {"listDevices"}), options);
    EXPECT_EQ(run.status, 1) << c.variable << "=" << c.value;
    EXPECT_NE(run.err.find(std::string("invalid ") + c.variable + " \"" + c.value +
                           "\": want a whole number"),
              std::string::npos)
        << run.err;
  }
  // One simulator serves all the runs, so a single check after the loop covers every case.
  EXPECT_TRUE(sim.requests().empty());
}

struct TlsRunCase {
  const char* name;
  bool wrongHost;
  bool trustOther;  // only the unrelated CA is trusted
  const char* cause;
};

void PrintTo(const TlsRunCase& c, std::ostream* out) { *out << c.name; }

// Repeats the two certificate failures of UntrustedTest through the program, to see that the
// advice reaches standard error and not just the library's result.
class TlsRunTest : public ::testing::TestWithParam<TlsRunCase> {};

TEST_P(TlsRunTest, SaysWhatToDo) {
  SimOptions simOptions;
  if (GetParam().wrongHost) simOptions = {tls().wrongHostCert, tls().wrongHostKey};
  SimServer sim(Fleet{}, simOptions);
  RunOptions options;
  // Replaces the trust file for the child process only; the test process keeps its own
  // environment.
  if (GetParam().trustOther) options.env = {{"SSL_CERT_FILE", tls().otherCa}};
  auto run = runZuvedur(withLogin(sim, {"listDevices"}), options);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("x509 error: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(GetParam().cause), std::string::npos) << run.err;
  // The certificate is refused in the handshake, before the login request could carry the password
  // out.
  EXPECT_TRUE(sim.requests().empty());
}

// Untrusted has the right name but an unrelated CA, WrongName the reverse, so each message can
// only come from its own check.
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRunTest,
    ::testing::Values(TlsRunCase{"Untrusted", false, true,
                                 "; to trust a private CA for this run, set SSL_CERT_FILE to its "
                                 "PEM file"},
                      TlsRunCase{"WrongName", true, false,
                                 "; asked for \"127.0.0.1\", the certificate is for "
                                 "DNS:wrong.example"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransportRun, PortWithoutTlsIsNamed) {
  // This listener answers one connection only, so the message has to come from the first attempt.
  RawListener plain(RawListener::Mode::PlainHttp);
  auto run = runZuvedur(loginTo(plain.port()));
  EXPECT_EQ(run.status, 1);
  const std::string target = "127.0.0.1:" + std::to_string(plain.port());
  EXPECT_NE(run.err.find("wrong version number; " + target +
                         " does not speak HTTPS (is it the right port?)"),
            std::string::npos)
      << run.err;
}

TEST(TransportRun, ConnectTimeoutNamesHostAndWait) {
  // The kernel completes the TCP handshake for the listening socket, so it is the TLS handshake
  // that never ends. The connect timeout therefore has to cover both, not just the TCP part.
  RawListener silent(RawListener::Mode::Silent);
  RunOptions options;
  options.env = {{"ZUVEDUR_CONNECT_TIMEOUT", "1"}};
  options.timeout = std::chrono::seconds(30);
  auto run = runZuvedur(loginTo(silent.port()), options);
  EXPECT_EQ(run.status, 1);
  // Separates the program's own 1 s timeout from the 30 s bound after which the test would have
  // killed it.
  EXPECT_FALSE(run.timedOut);
  const std::string target = "127.0.0.1:" + std::to_string(silent.port());
  EXPECT_NE(run.err.find("no connection to " + target + " within 1 s (ZUVEDUR_CONNECT_TIMEOUT)"),
            std::string::npos)
      << run.err;
}

TEST_F(TransportTest, DroppedAfterReadingIsNotSentAgain) {
  SimServer sim(
      Fleet{}.fault({{"url", "/sys/status"}, {"action", "close"}, {"apply", true}, {"times", 1}}));
  auto client = connect(sim);  // the connection is now open and kept alive
  ASSERT_TRUE(client) << client.error().text;
  auto body =
      orvlib::sendRequest(*client, orvlib::makeRequest("get", "/sys/status", client->Session));
  ASSERT_FALSE(body);
  // The whole text is compared, because the user has to learn both that the request may have taken
  // effect and that it was not repeated.
  EXPECT_EQ(body.error().text,
            "send failed: Post \"https://" + sim.target() + "/jsonrpc?\": the connection to " +
                sim.target() +
                " closed after the request was sent; it is not sent again, as the server may "
                "have carried it out");
  // Counted before the next request goes out. A reused connection that breaks is where HTTP
  // clients commonly send again by themselves, and a repeated change could then be carried out
  // twice.
  EXPECT_EQ(sim.requests("/sys/status").size(), 1u);

  // The next request goes out on a new connection.
  EXPECT_TRUE(
      orvlib::sendRequest(*client, orvlib::makeRequest("get", "/sys/status", client->Session)));
}

TEST_F(TransportTest, InterruptStopsRequestsButNotCleanup) {
  SimServer sim(Fleet{});
  auto client = connect(sim);
  ASSERT_TRUE(client);
  sim.clearRequests();
  // 2 is SIGINT, which the expected message names. The stop stays requested until TearDown, so the
  // logout below runs under it as well.
  util::requestInterrupt(2);
  auto body =
      orvlib::sendRequest(*client, orvlib::makeRequest("get", "/sys/status", client->Session));
  ASSERT_FALSE(body);
  // Nothing new goes out once a stop is requested.
  EXPECT_EQ(body.error().text, "send failed: interrupted by SIGINT");
  EXPECT_TRUE(sim.requests().empty());

  // If the stop blocked this call too, each interrupted run would leave its session open on the
  // server.
  EXPECT_TRUE(orvlib::Logout(*client));  // logging out is cleanup
  EXPECT_TRUE(sim.sessions().empty());
}

TEST_F(TransportTest, InterruptAbortsAHungRequest) {
  SimServer sim(Fleet{}.fault({{"url", "/sys/status"}, {"action", "hang"}}));
  // The fault hits only the status request, so the login completes normally before the hang.
  auto client = connect(sim);
  ASSERT_TRUE(client);
  sim.clearRequests();
  // The stop comes once the simulator holds the request, so it finds the
  // transfer under way.
  std::thread signaller([&sim] {
    // sendRequest blocks the test's own thread, so the stop has to come from a second one. 15 is
    // SIGTERM.
    EXPECT_TRUE(testing_support::eventually([&] { return !sim.requests("/sys/status").empty(); }));
    util::requestInterrupt(15);
  });
  auto body =
      orvlib::sendRequest(*client, orvlib::makeRequest("get", "/sys/status", client->Session));
  // Joined before the assertion: ASSERT_FALSE returns from the test when it fails, and destroying
  // a thread that is still joinable ends the whole process.
  signaller.join();
  ASSERT_FALSE(body);
  // A transfer that was cut off ends in plain "interrupted" after the request's address, unlike
  // the refusal before sending, which names the signal.
  EXPECT_TRUE(body.error().text.ends_with(": interrupted")) << body.error().text;
}

TEST_F(TransportTest, StallOnAKeptAliveConnection) {
  SimServer sim(Fleet{}.fault({{"url", "/sys/status"}, {"action", "hang"}}));
  auto client = connect(sim);
  ASSERT_TRUE(client);
  // The limits are, in order, 30 s to connect, 1 s of stall and 1 GiB for an answer. They are set
  // after the login opened the connection, so they have to take effect on one that is already in
  // use.
  orvlib::setTransportLimits({std::chrono::seconds(30), std::chrono::seconds(1), 1u << 30});
  auto body =
      orvlib::sendRequest(*client, orvlib::makeRequest("get", "/sys/status", client->Session));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().text.ends_with(": no data from " + sim.target() +
                                          " for 1 s (ZUVEDUR_STALL_TIMEOUT)"))
      << body.error().text;
}

// Counts what it is given without keeping it, so a test can compare the announced length with what
// arrived and can make the consumer fail partway.
class CountingSink final : public orvlib::BodySink {
 public:
  void start(std::optional<std::uint64_t> length) override { announced = length; }
  util::Result<void> write(std::string_view piece) override {
    ++pieces;
    bytes += piece.size();
    // The piece is counted before the check, so the one that crosses the limit is included in
    // `bytes`. With failAfter at 0 the sink never fails.
    if (failAfter && bytes > failAfter) return util::fail("the consumer gave up");
    return {};
  }
  std::optional<std::uint64_t> announced;
  std::uint64_t bytes = 0;
  int pieces = 0;
  std::uint64_t failAfter = 0;
};

TEST_F(TransportTest, StreamingHandsOverPieces) {
  SimServer sim(
      Fleet{}.fault({{"url", "/sys/status"}, {"action", "oversized"}, {"size", 3000000}}));
  auto client = unconnected(sim);
  const std::string request = orvlib::encodeRequest(orvlib::makeRequest("get", "/sys/status", "s"));
  CountingSink sink;
  // Takes a body that is already encoded and gives back the HTTP status, while the answer itself
  // goes to the sink piece by piece.
  auto status = orvlib::exchangeInto(client, "/jsonrpc", request, sink);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(sink.announced, 3000000u);
  EXPECT_EQ(sink.bytes, 3000000u);
  // More than one piece shows that the answer was not gathered whole before it was handed over.
  EXPECT_GT(sink.pieces, 1);

  CountingSink quitting;
  // The sink gives up after 100000 of 3000000 bytes. Its error has to stop the exchange and come
  // back as the end of the message, so that the caller sees the consumer's reason and not a
  // network one.
  quitting.failAfter = 100000;
  status = orvlib::exchangeInto(client, "/jsonrpc", request, quitting);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text.ends_with(": the consumer gave up")) << status.error().text;
}

TEST(TransportLimits, ReadFromTheEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    // Filled by position: connect timeout, stall timeout, answer cap and whole-answer cap. Where
    // the last is left out, the default of the struct is what the reader has to return.
    orvlib::TransportLimits want;
  };
  // An empty variable counts like an unset one and gives the default, while "0" is kept as 0. Each
  // variable stands alone: setting the whole-answer cap to 1000 leaves the other three at 30 s,
  // 300 s and 1 << 30 bytes.
  const std::vector<Case> cases{
      {{}, {std::chrono::seconds(30), std::chrono::seconds(300), 1u << 30}},
      {{{"ZUVEDUR_CONNECT_TIMEOUT", ""}},
       {std::chrono::seconds(30), std::chrono::seconds(300), 1u << 30}},
      {{{"ZUVEDUR_CONNECT_TIMEOUT", "0"},
        {"ZUVEDUR_STALL_TIMEOUT", "0"},
        {"ZUVEDUR_MAX_ANSWER_BYTES", "0"}},
       {std::chrono::seconds(0), std::chrono::seconds(0), 0}},
      {{{"ZUVEDUR_CONNECT_TIMEOUT", "5"},
        {"ZUVEDUR_STALL_TIMEOUT", "7"},
        {"ZUVEDUR_MAX_ANSWER_BYTES", "4096"}},
       {std::chrono::seconds(5), std::chrono::seconds(7), 4096}},
      {{{"ZUVEDUR_MAX_WHOLE_ANSWER_BYTES", "1000"}},
       {std::chrono::seconds(30), std::chrono::seconds(300), 1u << 30, 1000}},
  };
  for (const auto& c : cases) {
    // The lookup is passed in, so the real environment of the test process cannot influence the
    // result. The pointers it returns belong to `c`, which outlives the call.
    auto limits = orvlib::transportLimitsFromEnvironment([&c](const char* name) -> const char* {
      for (const auto& [key, value] : c.env) {
        if (key == name) return value.c_str();
      }
      return nullptr;
    });
    ASSERT_TRUE(limits) << limits.error().text;
    EXPECT_EQ(limits->ConnectTimeout, c.want.ConnectTimeout);
    EXPECT_EQ(limits->StallTimeout, c.want.StallTimeout);
    EXPECT_EQ(limits->MaxAnswerBytes, c.want.MaxAnswerBytes);
    EXPECT_EQ(limits->MaxWholeAnswerBytes, c.want.MaxWholeAnswerBytes);
  }
}

// The environment's proxy is what a failed connection went through: the
// message says so; no_proxy takes the server out of it.
TEST(EnvironmentProxy, FailedConnectionNamesTheProxy) {
  Fleet fleet;
  fleet.adom("root");
  SimServer sim(fleet);
  int closedPort = 0;
  {
    // Starting and stopping a simulator yields a port on which nothing listens any more, so
    // connecting to the supposed proxy fails at once.
    SimServer gone{Fleet{}};
    closedPort = gone.port();
    gone.stop();
  }
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort);
  RunOptions options;
  options.env = {{"https_proxy", proxy}};
  options.unsetEnv = {"HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"};
  auto through = runZuvedur(withLogin(sim, {"listDevices"}), options);
  EXPECT_EQ(through.status, 1);
  EXPECT_NE(through.err.find("(through the proxy " + proxy + " named by https_proxy; "),
            std::string::npos)
      << through.err;
  // The client must not go round a dead proxy and reach the server directly.
  EXPECT_TRUE(sim.requests().empty());

  // https_proxy still names the closed port, so the second run can succeed only if no_proxy takes
  // the server out of it.
  options.env.emplace_back("no_proxy", "localhost,127.0.0.1");
  auto direct = runZuvedur(withLogin(sim, {"listDevices"}), options);
  EXPECT_EQ(direct.status, 0) << direct.err;
}

}  // namespace
}  // namespace e2e
