// orvane-sim: a stateful stand-in for the management server's JSON-RPC API,
// fed by a JSON fleet file. It shares no protocol code with the client
// library on purpose: it is the independent peer the tests trust.
//
// Modules add routes; the server decodes each POST /jsonrpc envelope into a
// Call, checks the fault table and the session, and hands the call to the
// first route whose method and url pattern match. A route answers with a JSON
// object, or with a body it produces piece by piece.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sim {

// An answer body handed out piece by piece, for answers too large to build
// whole (a batch of generated configurations) or held elsewhere (a cached
// answer). `next` runs after the route returned, outside the state lock: it
// must own (or share) everything it reads.
struct StreamedBody {
  std::string contentType = "application/json";
  // Sent as Content-Length when known; otherwise the body is chunked.
  std::optional<std::size_t> length;
  // Waited before the answer starts, outside the state lock (a server that
  // takes time to gather the answer).
  std::chrono::milliseconds delay{0};
  // The next part of the body, valid until the following call; an empty
  // view once the body is complete.
  std::function<std::string_view()> next;
};

// What a route answers: the whole JSON object, or a streamed body.
using Answer = std::variant<boost::json::object, StreamedBody>;

// One decoded JSON-RPC call (first params element).
struct Call {
  std::string method;
  std::string url;
  const boost::json::object* param = nullptr;  // the whole params[0]
  boost::json::value data;                     // params[0].data, null when absent
  std::string session;
  std::uint64_t verbose = 0;
};

// Answers built once from the fleet and kept until the fleet changes (device
// lists, encoded configurations), so that serving them costs a copy at most.
class AnswerCache {
 public:
  using Text = std::shared_ptr<const std::string>;
  // The text under `key`, built by `build` on first use.
  Text get(const std::string& key, const std::function<std::string()>& build);
  void clear() { texts_.clear(); }

 private:
  std::map<std::string, Text, std::less<>> texts_;
};

// Everything the simulator knows; routes run under `mutex`.
struct State {
  boost::json::object fleet;  // the fleet file, mutated by write routes
  std::set<std::string> sessions;
  std::set<std::string> tokens;  // cloud access tokens handed out
  AnswerCache cache;             // cleared whenever the fleet is replaced or edited
  // Configuration exports so far, and the seed of each device's last one
  // ("ADOM\nDEVICE"), whose encrypted secrets GET /_sim/config shows.
  std::uint64_t exports = 0;
  std::map<std::string, std::uint64_t> exportSeeds;
  std::mutex mutex;
};

// Lookups into the fleet (caller holds the mutex). Null when absent.
boost::json::object* findAdom(State& state, std::string_view name);
boost::json::object* findDevice(boost::json::object& adom, std::string_view name);

// A fleet object as the server shows it: members whose name starts with "_"
// (the simulator's own settings) are left out; non-objects are unchanged.
boost::json::value publicView(const boost::json::value& value);

// The string member `key` of an object; empty when absent, not a string, or
// when `object` is not an object.
// JSON text as the server reads it: bytes that are not UTF-8 inside a text
// are kept (device names from the field can hold them).
boost::json::value parseJson(std::string_view text, boost::json::error_code& ec);

std::string textOf(const boost::json::value& object, std::string_view key);
std::string textOf(const boost::json::object& object, std::string_view key);
// A non-negative integer (or a double, truncated); nullopt otherwise.
std::optional<std::uint64_t> countOf(const boost::json::value* value);
inline std::optional<std::uint64_t> countOf(const boost::json::object& object,
                                            std::string_view key) {
  return countOf(object.if_contains(key));
}

// 32 random hexadecimal digits, for sessions and tokens.
std::string randomHex();

// {"result":[{"status":{"code":c,"message":m},"url":u,"data":d}]} (data left
// out when null), the usual answer shape.
boost::json::object answer(std::int64_t code, std::string_view message, std::string_view url,
                           boost::json::value data = nullptr);
inline boost::json::object ok(std::string_view url, boost::json::value data = nullptr) {
  return answer(0, "OK", url, std::move(data));
}
// The same successful answer around a `data` value already serialized (a
// cached text), streamed without copying it.
StreamedBody okWithData(std::string_view url, AnswerCache::Text data);

// A route returns its answer, or nullopt to let later routes try.
using Handler =
    std::function<std::optional<Answer>(State&, const Call&, const std::smatch& urlMatch)>;

class Router {
 public:
  // `urlPattern` is an ECMAScript regex matched against the whole url.
  void add(std::string method, std::string urlPattern, Handler handler, bool needsSession = true);
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
    bool needsSession;
  };
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// One registration function per module.
void registerAuthRoutes(Router& router);
void registerInventoryRoutes(Router& router);
void registerBackupRoutes(Router& router);
void registerSdwan64Routes(Router& router);  // SD-WAN reads of a 6.4 server
void registerSdwan70Routes(Router& router);  // templates, metafields, workspace of a 7.0 server

// The cloud login's two plain-JSON endpoints (not JSON-RPC), served by the
// auth module: the token issuer (POST /api/v1/oauth/token/) and the session
// exchange (POST /p/nimbrel_jsonrpc_login/). `body` is the parsed request
// body, null when it was not JSON. Called with the state mutex held.
struct PlainAnswer {
  int httpStatus = 200;
  boost::json::value body;
};
PlainAnswer cloudToken(State& state, const boost::json::value& body);
PlainAnswer cloudSession(State& state, const boost::json::value& body);

// The configuration a client should store for this device record after a
// successful backup (plain text, Base64 already decoded), its encrypted
// secrets as the export of `seed` drew them; nullopt when the record has
// none. Served by GET /_sim/config for test assertions.
std::optional<std::string> deviceConfigText(const boost::json::object& device,
                                            std::uint64_t seed = 0);

}  // namespace sim
