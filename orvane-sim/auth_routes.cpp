// Login, server status, logout, and the cloud login's token issuer and
// session exchange.
#include "sim.hpp"

namespace sim {

namespace json = boost::json;

namespace {

// The accounts of "users": [{"user": ..., "passwd": ...}]; `section` selects
// another list with the same shape (the cloud's own accounts).
bool knownUser(const json::object& fleet, const json::value* accounts, std::string_view user,
               std::string_view passwd) {
  // A null `accounts` falls back to the fleet's own list, so a cloud section without "users"
  // accepts the same accounts as the direct login.
  if (accounts == nullptr) accounts = fleet.if_contains("users");
  if (accounts == nullptr || !accounts->is_array()) return false;
  for (const auto& account : accounts->get_array()) {
    if (!account.is_object()) continue;
    const auto* u = account.get_object().if_contains("user");
    const auto* p = account.get_object().if_contains("passwd");
    // Both members must be JSON strings: an account whose password is written as a number matches
    // no request. An account lacking a member is passed over too, although textOf turns a missing
    // request field into an empty string.
    if (u != nullptr && p != nullptr && u->is_string() && p->is_string() &&
        u->get_string() == user && p->get_string() == passwd) {
      return true;
    }
  }
  return false;
}

const json::object* cloudSection(const State& state) {
  const auto* cloud = state.fleet.if_contains("cloud");
  return cloud != nullptr && cloud->is_object() ? &cloud->get_object() : nullptr;
}

}  // namespace

void registerAuthRoutes(Router& router) {
  // The trailing false registers the login without the session requirement, as the client has no
  // session until this handler answers. The ids added here and by cloudSession go into the same
  // set, from which the logout erases.
  router.add(
      "exec", "sys/login/user",
      [](State& state, const Call& call, const std::smatch&) -> std::optional<Answer> {
        if (!knownUser(state.fleet, nullptr, textOf(call.data, "user"),
                       textOf(call.data, "passwd"))) {
          return answer(-22, "Login fail", call.url);
        }
        std::string session = randomHex();
        state.sessions.insert(session);
        auto reply = ok(call.url);
        reply["session"] = session;
        return reply;
      },
      false);

  router.add("get", "/sys/status",
             [](State& state, const Call& call, const std::smatch&) -> std::optional<Answer> {
               // The server's identity, without the simulator's own settings.
               const auto* server = state.fleet.if_contains("server");
               // publicView returns a copy, so the erase below leaves the fleet untouched. It
               // drops members starting with "_"; "delay_ms" lacks that prefix and has to go by
               // name.
               json::value identity = server != nullptr ? publicView(*server) : json::object();
               if (identity.is_object()) identity.get_object().erase("delay_ms");
               return ok(call.url, std::move(identity));
             });

  router.add("exec", "sys/logout",
             [](State& state, const Call& call, const std::smatch&) -> std::optional<Answer> {
               state.sessions.erase(call.session);
               return ok(call.url);
             });
}

// The configured mode is looked at before the credentials, so "error" and "empty" answer with
// status 200 whatever user was sent. Other mode values go on to the account check.
PlainAnswer cloudToken(State& state, const json::value& body) {
  const auto* cloud = cloudSection(state);
  std::string mode = cloud != nullptr ? textOf(*cloud, "token_mode") : std::string();
  if (mode == "error") {
    // `cloud` is not null here: without a cloud section `mode` stays empty and cannot equal
    // "error".
    const auto* error = cloud->if_contains("error");
    return {200, json::object{{"error", error != nullptr ? *error : json::value("invalid_grant")}}};
  }
  if (mode == "empty") return {200, json::object{}};
  const json::value* accounts = cloud != nullptr ? cloud->if_contains("users") : nullptr;
  if (textOf(body, "grant_type") != "password" ||
      !knownUser(state.fleet, accounts, textOf(body, "username"), textOf(body, "password"))) {
    return {401, json::object{{"error", "invalid_grant"},
                              {"error_description", "Invalid credentials given."}}};
  }
  std::string token = randomHex();
  state.tokens.insert(token);
  return {200, json::object{{"access_token", token},
                            {"expires_in", 3600},
                            {"token_type", "Bearer"},
                            {"scope", "read write"}}};
}

// The token must be in state.tokens, where cloudToken puts it. It stays there after the exchange,
// so one token can open several sessions, each with its own id.
PlainAnswer cloudSession(State& state, const json::value& body) {
  std::string token = textOf(body, "access_token");
  if (!state.tokens.contains(token)) return {401, json::object{{"error", "invalid_token"}}};
  std::string session = randomHex();
  state.sessions.insert(session);
  return {200, json::object{{"session", session}}};
}

}  // namespace sim
