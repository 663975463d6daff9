// The client library's transport and session handling against orvane-sim
// over real HTTPS on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orvanelib/client.hpp"
#include "orvanelib/envelope.hpp"
#include "orvanelib/http.hpp"
#include "orvanelib/liblog.hpp"
#include "orvanelib/session.hpp"
#include "util/log.hpp"

namespace e2e {
namespace {

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("SSL_CERT_FILE")) savedCertFile_ = old;
    trust(tls().ca);
    logger_.setLevel(util::Level::Trace);
    logger_.setWriter([this](std::string_view line) { logLines_.emplace_back(line); });
    previousLogger_ = &orvlib::log();
    orvlib::SetLogger(logger_);
    orvlib::SetCloudSettings({});
  }

  void TearDown() override {
    orvlib::SetLogger(*previousLogger_);
    orvlib::SetCloudSettings({});
    if (savedCertFile_) {
      setenv("SSL_CERT_FILE", savedCertFile_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  // The trust store that the next TLS connection of the client uses.
  static void trust(const std::string& caFile) { setenv("SSL_CERT_FILE", caFile.c_str(), 1); }

  util::Result<orvlib::OrvaneClient> connect(const SimServer& sim, std::string stored = "",
                                             std::string passwd = std::string(kPassword)) {
    auth_ = orvlib::NewAuth(sim.target(), std::string(kUser), std::move(passwd));
    return orvlib::NewClient(auth_, *http_, stored);
  }

  // A client with a session string but no exchange yet.
  orvlib::OrvaneClient unconnected(const SimServer& sim, std::string session = "s") {
    auth_ = orvlib::NewAuth(sim.target(), std::string(kUser), std::string(kPassword));
    orvlib::OrvaneClient client;
    client.Config.Auth = &auth_;
    client.Config.HTTPCon = http_.get();
    client.Config.FwTarget = auth_.Hostname;
    client.Session = std::move(session);
    return client;
  }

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
  std::unique_ptr<orvlib::HttpClient> http_ = orvlib::NewHttpClient();

 private:
  std::optional<std::string> savedCertFile_;
};

TEST_F(TransportTest, LoginGivesTheServersSession) {
  SimServer sim(Fleet{});
  auto client = connect(sim);
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ(sim.sessions(), std::vector<std::string>{client->Session});
  EXPECT_TRUE(auth_.Session.empty());

  auto logins = sim.requests("sys/login/user");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].at("session").as_string(), "");
  EXPECT_EQ(logins[0].at("params").at(0).at("data"),
            (json::object{{"passwd", kPassword}, {"user", kUser}}));
}

struct LoginFailureCase {
  const char* name;
  json::object fault;  // on the login call
  const char* error;   // empty: login succeeds
  const char* session;
};

class LoginAnswerTest : public TransportTest,
                        public ::testing::WithParamInterface<LoginFailureCase> {};

TEST_P(LoginAnswerTest, ReadsTheAnswer) {
  json::object fault = GetParam().fault;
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
  sim.clearRequests();

  auto second = connect(sim, stored);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Session, stored);
  EXPECT_EQ(auth_.Session, stored);
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("url").as_string(), "/sys/status");
  EXPECT_EQ(requests[0].at("session").as_string(), stored);
  EXPECT_TRUE(logged("Session in session file is ok"));
}

struct StaleSessionCase {
  const char* name;
  json::object fault;    // on the session check; empty: the real -11
  const char* critical;  // expected CRITICAL text, empty for none
};

class StaleSessionTest : public TransportTest,
                         public ::testing::WithParamInterface<StaleSessionCase> {};

TEST_P(StaleSessionTest, FallsBackToLogin) {
  Fleet fleet;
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
    EXPECT_FALSE(logged("Cannot check session")) << allLogs();
  } else {
    EXPECT_TRUE(logged(GetParam().critical)) << allLogs();
  }
}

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
  orvlib::SetCloudSettings({"127.0.0.1", sim.target()});
  auto client = connect(sim);
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ(sim.sessions(), std::vector<std::string>{client->Session});
  EXPECT_TRUE(logged("Nimbrel device"));
  EXPECT_TRUE(sim.requests("sys/login/user").empty());

  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].at("path").as_string(), "/api/v1/oauth/token/");
  EXPECT_EQ(requests[0].at("raw").as_string(),
            std::string(R"({"client_id":"Orvane","grant_type":"password","password":")") +
                std::string(kPassword) + R"(","username":"admin"})");
  EXPECT_EQ(requests[1].at("path").as_string(), "/p/nimbrel_jsonrpc_login/");
}

TEST_F(TransportTest, CloudTokenErrorIsTheLoginError) {
  SimServer sim(
      Fleet{}.set("cloud", json::object{{"token_mode", "error"}, {"error", "invalid_grant"}}));
  orvlib::SetCloudSettings({"127.0.0.1", sim.target()});
  auto client = connect(sim);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text, "invalid_grant");
  EXPECT_EQ(sim.requests().size(), 1u);  // no session request
}

TEST_F(TransportTest, CloudAnswerWithoutTokenSendsNil) {
  SimServer sim(Fleet{}.set("cloud", json::object{{"token_mode", "empty"}}));
  orvlib::SetCloudSettings({"127.0.0.1", sim.target()});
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
  EXPECT_TRUE(orvlib::Logout(auth_, *client));
  EXPECT_TRUE(sim.sessions().empty());
  EXPECT_EQ(client->Session, session);
  auto logouts = sim.requests("sys/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].at("session").as_string(), session);
}

TEST_F(TransportTest, LogoutIgnoresTheAnswer) {
  SimServer sim(Fleet{}.fault({{"url", "sys/logout"}, {"action", "raw"}, {"http_status", 500}}));
  auto client = connect(sim);
  ASSERT_TRUE(client);
  EXPECT_TRUE(orvlib::Logout(auth_, *client));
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
  EXPECT_EQ(
      requests[0].at("raw").as_string(),
      R"({"method":"get","params":[{"url":"/sys/status","data":null,"option":"","scope member":null,)"
      R"("expand datasrc":null}],"session":")" +
          client->Session + R"(","verbose":0,"sub fetch":0})");
}

TEST_F(TransportTest, ClosedConnectionIsASendFailure) {
  SimServer sim(Fleet{}.fault({{"url", "/sys/status"}, {"action", "close"}}));
  auto client = unconnected(sim);
  auto body = orvlib::sendRequest(client, orvlib::makeRequest("get", "/sys/status", "s"));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().text.starts_with("send failed: ")) << body.error().text;
}

TEST_F(TransportTest, UnreachableServer) {
  auto sim = std::make_unique<SimServer>(Fleet{});
  sim->stop();  // its port is now closed
  auto client = unconnected(*sim);
  auto body = orvlib::sendRequest(client, orvlib::makeRequest("get", "/sys/status", "s"));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().text.starts_with("send failed: Post \"https://" + sim->target()))
      << body.error().text;
  EXPECT_TRUE(logged(body.error().text.substr(std::string("send failed: ").size()))) << allLogs();

  auto login = connect(*sim, "stored");
  ASSERT_FALSE(login);
  EXPECT_TRUE(logged("Cannot check session *****: ")) << allLogs();
  EXPECT_TRUE(logged("Failed to connect ")) << allLogs();
}

struct UntrustedCase {
  const char* name;
  bool wrongHost;       // serve a certificate for another name
  const char* trusted;  // "other": the unrelated CA only
};

class UntrustedTest : public TransportTest, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedTest, CertificateIsRejectedUnlessInsecure) {
  SimOptions options;
  if (GetParam().wrongHost) options = {tls().wrongHostCert, tls().wrongHostKey};
  SimServer sim(Fleet{}, options);
  if (std::string_view(GetParam().trusted) == "other") trust(tls().otherCa);

  auto client = connect(sim);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().text.find("x509: "), std::string::npos) << client.error().text;
  EXPECT_TRUE(logged("x509 error: ")) << allLogs();
  EXPECT_TRUE(sim.requests().empty());

  auth_ = orvlib::NewAuth(sim.target(), std::string(kUser), std::string(kPassword));
  auth_.Insecure = true;
  auto insecure = orvlib::NewClient(auth_, *http_, "");
  EXPECT_TRUE(insecure) << insecure.error().text;
}

INSTANTIATE_TEST_SUITE_P(Certificates, UntrustedTest,
                         ::testing::Values(UntrustedCase{"UnknownCa", false, "other"},
                                           UntrustedCase{"WrongHost", true, "test"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, CaBundleAddsTrust) {
  SimServer sim(Fleet{});
  trust(tls().otherCa);
  auth_ = orvlib::NewAuth(sim.target(), std::string(kUser), std::string(kPassword));
  auth_.CABundle = tls().ca;
  auto client = orvlib::NewClient(auth_, *http_, "");
  EXPECT_TRUE(client) << client.error().text;
}

TEST_F(TransportTest, NoSecretInTraceLogs) {
  SimServer sim(Fleet{});
  auto client = connect(sim);
  ASSERT_TRUE(client);
  std::string normalSession = client->Session;
  auto again = connect(sim, normalSession);
  ASSERT_TRUE(again);
  ASSERT_TRUE(
      orvlib::sendRequest(*again, orvlib::makeRequest("get", "/sys/status", again->Session)));
  ASSERT_TRUE(orvlib::Logout(auth_, *again));
  orvlib::SetCloudSettings({"127.0.0.1", sim.target()});
  auto cloud = connect(sim);
  ASSERT_TRUE(cloud);

  auto state = sim.state();
  ASSERT_EQ(state.at("tokens").as_array().size(), 1u);
  std::vector<std::string> secrets{std::string(kPassword), normalSession, cloud->Session,
                                   std::string(state.at("tokens").at(0).as_string())};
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
  ASSERT_TRUE(orvlib::Logout(auth_, *client));
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) EXPECT_EQ(request.at("port"), requests[0].at("port"));
  EXPECT_EQ(sim.stop(), 0);  // the idle kept-alive connection does not hold the server
}

}  // namespace
}  // namespace e2e
