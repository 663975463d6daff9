#include "orvanelib/transport/session.hpp"

#include <cctype>
#include <cmath>

#include "orvanelib/transport/jsondecode.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/interrupt.hpp"

namespace orvlib {

namespace {

// The one settings object, built on first use. It is returned by reference because
// setCloudSettings assigns through it and the logins read the same object.
CloudSettings& cloudSettings() {
  static CloudSettings settings;
  return settings;
}

// The "%v" text of a member of a decoded object; "<nil>" when it is absent.
std::string memberText(const boost::json::object& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? std::string("<nil>") : util::goJson(it->value());
}

// The quiet counterpart of loggedObject: invalid JSON and a value that is not an object both give
// nullopt, and the caller words the error.
std::optional<boost::json::object> decodeObject(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

// A token or session answer, which must be a JSON object; a failure is
// logged at ERROR.
util::Result<boost::json::object> loggedObject(std::string_view body) {
  auto parsed = json::parse(body);
  if (parsed && !parsed->is_object()) {
    parsed =
        util::errorf("json: cannot unmarshal %s into value of type map", json::kindName(*parsed));
  }
  if (!parsed) {
    log().error("%s", parsed.error().text);
    return std::unexpected(parsed.error());
  }
  return std::move(parsed->get_object());
}

// The exchange of login and session checks: failures are logged at ERROR
// as they are.
util::Result<std::string> loggedExchange(OrvaneClient& client, const std::string& path,
                                         std::string body) {
  auto answer = exchange(client, path, std::move(body));
  if (!answer) log().error("%s", answer.error().text);
  return answer;
}

bool isSessionName(std::string_view key) {
  constexpr std::string_view kSession = "session";
  // The lengths must agree first: "sessions" is no match, and the loop can index both texts with
  // one counter.
  if (key.size() != kSession.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so a char above 127 has to
    // become unsigned first.
    if (std::tolower(static_cast<unsigned char>(key[i])) != kSession[i]) return false;
  }
  return true;
}

// The answer as it may be logged: every "session" member, whatever its
// letter case (the server's names are matched that way), shows "*****".
boost::json::object withSessionMasked(const boost::json::object& answer) {
  // Works on a copy, since checkSession goes on reading the real answer. Only members at the top
  // level are masked, not those of nested objects.
  boost::json::object shown = answer;
  for (auto& member : shown) {
    if (isSessionName(member.key())) member.value() = kMasked;
  }
  return shown;
}

// The first element of the answer's "result" list, when the list has one.
const boost::json::value* firstResult(const boost::json::value& result) {
  // A null pointer means "no list or an empty one". A JSON null as first element gives a valid
  // pointer instead, and callers test for it separately. The pointer refers into the answer and is
  // good only as long as that lives.
  if (!result.is_array() || result.get_array().empty()) return nullptr;
  return &result.get_array().front();
}

// Sends user and password in the request's data and judges the login by result[0].status.code. A
// body without "result" is reported as a failed connection, a result of the wrong shape as a
// failed login.
util::Result<void> normalLogin(const Auth& auth, OrvaneClient& client) {
  OrvaneRequest request = makeRequest("exec", "sys/login/user", "");
  boost::json::object data;
  data["passwd"] = auth.Passwd;
  data["user"] = auth.User;
  request.Params.front().Data = std::move(data);

  auto body = loggedExchange(client, "/jsonrpc", encodeRequest(request));
  if (!body) return std::unexpected(body.error());

  auto answer = decodeObject(*body);
  if (!answer || !answer->contains("result")) return util::fail("failed to connect");
  const auto& result = answer->at("result");
  const boost::json::value* first = firstResult(result);
  if (first && first->is_null()) return {};
  if (!first || !first->is_object()) return util::fail("failed to login");
  const auto* status = first->get_object().if_contains("status");
  if (!status || !status->is_object()) return util::fail("failed to login");
  const auto* code = status->get_object().if_contains("code");
  auto number = code ? json::asNumber(*code) : std::nullopt;
  if (!number) return util::fail("failed to login");
  // The fraction is dropped before the comparison: 0.4 counts as 0 and passes, while -11 or 1.5 is
  // refused.
  if (std::trunc(*number) != 0) {
    return util::fail("failed to login, please verify IP and credentials");
  }
  client.Session = memberText(*answer, "session");
  return {};
}

// The password is a parameter so that cloudLogin can build the body twice, once with the real one
// to send and once with kMasked for the trace line.
std::string tokenRequestBody(const Auth& auth, std::string_view password) {
  boost::json::object body;
  body["client_id"] = "Orvane";
  body["grant_type"] = "password";
  body["password"] = password;
  body["username"] = auth.User;
  return boost::json::serialize(body);
}

util::Result<void> cloudLogin(const Auth& auth, OrvaneClient& client) {
  log().info("Nimbrel device");
  std::string body = tokenRequestBody(auth, auth.Passwd);
  log().trace("plb %v", tokenRequestBody(auth, kMasked));

  TlsOptions tls{auth.CAFile};
  const std::string url = "https://" + cloudSettings().TokenHost + "/api/v1/oauth/token/";
  if (!client.Config.HTTPCon) return util::fail("no HTTP client");
  auto response = client.Config.HTTPCon->post(url, "application/json", body, tls);
  if (!response) {
    log().error("%s", response.error().text);
    return std::unexpected(response.error());
  }
  auto tokenAnswer = loggedObject(response->Body);
  if (!tokenAnswer) return std::unexpected(tokenAnswer.error());
  if (const auto* error = tokenAnswer->if_contains("error"); error && !error->is_null()) {
    std::string text = util::goJson(*error);
    log().error("%v", text);
    return util::fail(text);
  }
  const std::string token = memberText(*tokenAnswer, "access_token");
  log().addSecret(token);

  boost::json::object sessionBody;
  sessionBody["access_token"] = token;
  auto answerBody =
      loggedExchange(client, "/p/nimbrel_jsonrpc_login/", boost::json::serialize(sessionBody));
  if (!answerBody) return std::unexpected(answerBody.error());
  auto sessionAnswer = loggedObject(*answerBody);
  if (!sessionAnswer) return std::unexpected(sessionAnswer.error());
  client.Session = memberText(*sessionAnswer, "session");
  log().debug("Token %v", kMasked);
  log().debug("Session %v", kMasked);
  return {};
}

}  // namespace

void setCloudSettings(CloudSettings settings) { cloudSettings() = std::move(settings); }

SessionVerdict checkSession(OrvaneClient& client, const std::string& session) {
  OrvaneRequest request = makeRequest("get", "/sys/status", session);
  log().trace("Sys status request: %v", renderRequestMasked(request));

  auto body = loggedExchange(client, "/jsonrpc", encodeRequest(request));
  if (!body) return {false, body.error()};

  auto answer = decodeObject(*body);
  log().trace("Sys status response: %v", answer ? boost::json::value(withSessionMasked(*answer))
                                                : boost::json::value(boost::json::object{}));
  if (!answer || !answer->contains("result")) return {false, util::Error{"Failed to connect"}};

  const boost::json::value* first = firstResult(answer->at("result"));
  if (first && first->is_null()) return {false, std::nullopt};
  if (!first || !first->is_object()) return {false, util::Error{"Failed to verify session"}};
  const auto* status = first->get_object().if_contains("status");
  if (!status || !status->is_object()) return {false, util::Error{"Failed to verify session"}};
  const auto* codeValue = status->get_object().if_contains("code");
  auto number = codeValue ? json::asNumber(*codeValue) : std::nullopt;
  if (!number) return {false, std::nullopt};

  const double truncated = std::trunc(*number);
  if (truncated == 0) {
    log().trace("Session validation succeeded for : %s", kMasked);
    return {true, std::nullopt};
  }
  if (truncated == -11) {
    log().trace("Session validation failed for : %s", kMasked);
    return {false, std::nullopt};
  }
  const long long code = std::fabs(truncated) < 9.2e18 ? static_cast<long long>(truncated) : 0;
  return {false, util::Error{util::goSprintf("Failed to verify session, code: %v", code)}};
}

util::Result<void> Login(OrvaneClient& client) {
  if (client.Config.Auth == nullptr) return util::fail("no credentials");
  const Auth& auth = *client.Config.Auth;
  const std::string& pattern = cloudSettings().HostPattern;
  // The empty pattern must be ruled out first, because find("") succeeds at position 0 for every
  // host name.
  if (!pattern.empty() && auth.Hostname.find(pattern) != std::string::npos) {
    return cloudLogin(auth, client);
  }
  return normalLogin(auth, client);
}

// Both auth and http are kept as pointers, so they must outlive the returned client. An accepted
// stored session is also written back to auth.
util::Result<OrvaneClient> newClient(Auth& auth, HttpClient& http, const std::string& session) {
  OrvaneClient client;
  client.Config.Auth = &auth;
  client.Config.HTTPCon = &http;
  client.Config.FwTarget = auth.Hostname;
  // The run's secrets never show in a log line, whoever writes them there.
  log().addSecret(auth.Passwd);
  log().addSecret(auth.Session);
  log().addSecret(session);

  // A session given in auth is taken as it is, without asking the server.
  if (!auth.Session.empty()) {
    client.Session = auth.Session;
    return client;
  }
  if (!session.empty()) {
    SessionVerdict verdict = checkSession(client, session);
    if (verdict.Err) {
      log().critical("Cannot check session %s: %s", kMasked, verdict.Err->text);
    }
    if (verdict.Valid) {
      log().trace("Session in session file is ok");
      // With the session in auth too, a later newClient call with the same auth returns early and
      // skips the check.
      auth.Session = session;
      client.Session = session;
      return client;
    }
    log().debug("Session in session file is not ok, normal login");
  }
  if (auto login = Login(client); !login) {
    log().error("Failed to connect %s", login.error().text);
    return std::unexpected(login.error());
  }
  // A session from a login is known only now; the ones passed in were registered at the top.
  log().addSecret(client.Session);
  return client;
}

namespace {

std::string refusalText(const StatusStruct& refusal) {
  return util::goSprintf("error status %d : %s", refusal.Code, refusal.Message);
}

}  // namespace

util::Result<bool> renewEndedSession(OrvaneClient& client, const std::string& refusedSession,
                                     const StatusStruct& refusal) {
  const std::string refused = refusalText(refusal);
  if (client.Config.Auth == nullptr) return false;
  Auth& auth = *client.Config.Auth;
  // Connections of the run on other threads (lanes) share the Auth: one
  // renewal at a time, and the others take the session it made.
  std::lock_guard lock(sessionStateMutex());
  // A session never accepted did not end: it never began.
  if (!auth.RenewEndedSession || !auth.SessionWorked) return false;
  if (!auth.SessionLost.empty()) return util::fail(auth.SessionLost);
  // Sent before the run logged in again: the new session is there already.
  if (!auth.Renewed.empty() && refusedSession != auth.Renewed) {
    client.Session = auth.Renewed;
    return true;
  }
  if (refusedSession != client.Session) return true;
  // A session still accepted, or one that cannot be checked, leaves the
  // refusal as the server gave it.
  SessionVerdict verdict = checkSession(client, client.Session);
  if (verdict.Valid || verdict.Err) return false;
  log().warning("The server ended the session (%s): logging in again", refused);
  if (auto login = Login(client); !login) {
    util::Error error(
        util::goSprintf("the server ended the session (%s) and logging in again failed: %s",
                        refused, login.error().text),
        refusal.Code);
    auth.SessionLost = error.text;
    return std::unexpected(std::move(error));
  }
  log().addSecret(client.Session);
  // A session given by the caller is the one the run holds: replaced too.
  if (!auth.Session.empty()) auth.Session = client.Session;
  auth.Renewed = client.Session;
  if (auth.SessionRenewed) auth.SessionRenewed(client.Session);
  return true;
}

bool sessionLost(const OrvaneClient& client) {
  if (client.Config.Auth == nullptr) return false;
  std::lock_guard lock(sessionStateMutex());
  return !client.Config.Auth->SessionLost.empty();
}

std::recursive_mutex& sessionStateMutex() {
  // Recursive: a renewal holds it while its own login and check are sent.
  static std::recursive_mutex mutex;
  return mutex;
}

util::Error refusedAfterRenewal(const StatusStruct& refusal) {
  return util::Error(
      util::goSprintf("the server ended the session (%s) and refused the request again after a "
                      "new login",
                      refusalText(refusal)),
      refusal.Code);
}

util::Result<void> Logout(OrvaneClient& client) {
  // The session the run holds now: a lane may have made it.
  std::string session = client.Session;
  if (client.Config.Auth != nullptr) {
    std::lock_guard lock(sessionStateMutex());
    if (!client.Config.Auth->Renewed.empty()) session = client.Config.Auth->Renewed;
  }
  OrvaneRequest request = makeRequest("exec", "sys/logout", session);
  log().trace("Logout request %v", renderRequestMasked(request));
  // Ending the session is due after an interrupt too.
  util::CleanupScope cleanup;
  auto answer = exchange(client, "/jsonrpc", encodeRequest(request));
  if (answer) return {};
  log().error("Send failed: %s", answer.error().text);
  return std::unexpected(answer.error());
}

}  // namespace orvlib
