/*
 * Serves the endpoints that show and change the running simulator. The handlers take the state
 * mutex themselves and hold it until the answer is filled in, because the ADOM and device pointers
 * they work with lead into the live fleet. A new fleet goes through installFleet, which also
 * renews the fault table; a device edit changes the record in place and drops the cached answers,
 * leaving the table as it is.
 */
#include "control.hpp"

namespace sim {

namespace json = boost::json;

namespace {

std::optional<json::value> parseBody(const httplib::Request& req) {
  json::error_code ec;
  json::value body = parseJson(req.body, ec);
  if (ec) return std::nullopt;
  return body;
}

void showState(State& state, httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  json::array sessions(state.sessions.begin(), state.sessions.end());
  json::array tokens(state.tokens.begin(), state.tokens.end());
  json::object out{{"fleet", state.fleet}, {"sessions", sessions}, {"tokens", tokens}};
  res.set_content(json::serialize(out), "application/json");
}

void showConfig(State& state, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  auto* adom = findAdom(state, req.get_param_value("adom"));
  auto* device = adom == nullptr ? nullptr : findDevice(*adom, req.get_param_value("device"));
  // The secrets as the device's last export drew them.
  auto seed =
      state.exportSeeds.find(req.get_param_value("adom") + "\n" + req.get_param_value("device"));
  auto text = device == nullptr
                  ? std::nullopt
                  : deviceConfigText(*device, seed == state.exportSeeds.end() ? 0 : seed->second);
  // An unknown ADOM, an unknown device and a device that yields no text all end in the same 404.
  if (!text) {
    res.status = 404;
    return;
  }
  res.set_content(*text, "application/octet-stream");
}

void replaceFleet(State& state, FaultTable& faults, const httplib::Request& req,
                  httplib::Response& res) {
  auto fleet = parseBody(req);
  // Parsed and checked before the lock is taken, so a bad body leaves the running fleet untouched.
  if (!fleet || !fleet->is_object()) {
    res.status = 400;
    return;
  }
  std::lock_guard lock(state.mutex);
  installFleet(state, faults, std::move(fleet->get_object()));
  res.set_content("{}", "application/json");
}

// {"adom": A, "device": D, "set": {member: value, ...}}: each member replaces
// the record's member of that name ("_sim" included); null removes it.
// Answers the record as it now is.
void editDevice(State& state, const httplib::Request& req, httplib::Response& res) {
  auto body = parseBody(req);
  // The pointer leads into body, which therefore has to stay alive and unchanged until the loop is
  // done.
  const auto* set = body && body->is_object() ? body->get_object().if_contains("set") : nullptr;
  if (set == nullptr || !set->is_object()) {
    res.status = 400;
    res.set_content("expected {\"adom\", \"device\", \"set\": {...}}", "text/plain");
    return;
  }
  std::lock_guard lock(state.mutex);
  auto* adom = findAdom(state, textOf(*body, "adom"));
  auto* device = adom == nullptr ? nullptr : findDevice(*adom, textOf(*body, "device"));
  if (device == nullptr) {
    res.status = 404;
    res.set_content("no such device", "text/plain");
    return;
  }
  for (const auto& member : set->get_object()) {
    if (member.value().is_null()) {
      device->erase(member.key());
    } else {
      (*device)[member.key()] = member.value();
    }
  }
  // Cached device listings were serialized from the old records and would go on showing them.
  state.cache.clear();
  res.set_content(json::serialize(*device), "application/json");
}

}  // namespace

void installFleet(State& state, FaultTable& faults, json::object fleet) {
  state.fleet = std::move(fleet);
  // Loaded from state.fleet, since the parameter has been moved from. The table refers to the
  // fleet's list by position, so both must change under one lock.
  faults.load(state.fleet);
  state.cache.clear();
}

// The handlers keep references to state and faults, so both must outlive the server.
void registerControlEndpoints(httplib::Server& server, State& state, FaultTable& faults) {
  server.Get("/_sim/state",
             [&state](const httplib::Request&, httplib::Response& res) { showState(state, res); });
  server.Get("/_sim/config", [&state](const httplib::Request& req, httplib::Response& res) {
    showConfig(state, req, res);
  });
  server.Post("/_sim/fleet",
              [&state, &faults](const httplib::Request& req, httplib::Response& res) {
                replaceFleet(state, faults, req, res);
              });
  server.Post("/_sim/device", [&state](const httplib::Request& req, httplib::Response& res) {
    editDevice(state, req, res);
  });
}

}  // namespace sim
