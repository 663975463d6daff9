// The simulator and the harness, checked over raw HTTPS (libcurl) without the
// client library, so that the library's own tests can trust both.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "tests/support/helpers.hpp"

namespace e2e {
namespace {

using testing_support::eventually;

// Builds the body of a JSON-RPC request with a single call. The url and data go into one params
// object, and a null data is still sent as a member. An empty session is sent too, which is how
// login uses it.
std::string envelope(std::string_view method, std::string_view url, std::string_view session,
                     json::value data = nullptr, json::object extra = {}) {
  json::object param{{"url", url}, {"data", data}};
  // Members from extra are copied last, so one named "url" or "data" would replace the argument of
  // that name. The ADOM list test passes its "filter" this way, which puts it beside url and data
  // instead of inside data.
  for (auto& member : extra) param[member.key()] = member.value();
  return json::serialize(json::object{
      {"method", method}, {"params", json::array{param}}, {"session", session}, {"verbose", 1}});
}

// Sends one call and returns the parsed answer. A body that is not a JSON object, such as an HTML
// page or nothing after a closed connection, comes back as an empty object, so tests that look at
// such bodies call sim.post directly.
json::object rpc(const SimServer& sim, std::string_view method, std::string_view url,
                 std::string_view session, json::value data = nullptr, json::object extra = {}) {
  auto answer = sim.post("/jsonrpc", envelope(method, url, session, data, std::move(extra)));
  json::error_code ec;
  auto value = json::parse(answer.body, ec);
  return !ec && value.is_object() ? value.get_object() : json::object{};
}

// Reads the status of the first result only, which is enough because envelope sends one call. On
// the empty object that rpc returns for a failed exchange, at() throws and the running test fails
// there.
std::int64_t codeOf(const json::object& answer) {
  return answer.at("result").at(0).at("status").at("code").to_number<std::int64_t>();
}

// Logs in with the harness's user and returns the session that the later calls carry. The session
// stands at the top level of the answer, not inside the result; a refused login has no such
// member, so at() throws.
std::string login(const SimServer& sim) {
  auto answer =
      rpc(sim, "exec", "sys/login/user", "", json::object{{"user", kUser}, {"passwd", kPassword}});
  return std::string(answer.at("session").as_string());
}

// Decodes Base64 independently of the simulator, so an encoding mistake there cannot cancel itself
// out. Characters outside the alphabet are skipped, which covers both the line breaks of wrapped
// answers and the "=" padding.
std::string base64Decode(std::string_view in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) continue;
    // Each character adds six bits at the low end. Old bits run off the top of the unsigned value
    // without harm, since at most 12 bits are still wanted at this point.
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    // A byte is taken as soon as eight bits are there. For "QQ==", Q is 16: two of them give 1040
    // in 12 bits, 1040 >> 4 is 65, the letter A, and the four bits left over are dropped as
    // padding.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

TEST(SimTest, LoginStatusLogout) {
  SimServer sim(Fleet{});
  std::string session = login(sim);
  EXPECT_EQ(session.size(), 32u);

  auto status = rpc(sim, "get", "/sys/status", session);
  EXPECT_EQ(codeOf(status), 0);
  EXPECT_EQ(status.at("result").at(0).at("data").at("Hostname"), "orv-lab-01");

  // Logout must remove the session from the server's state and not merely answer 0; the same
  // session is then refused with -11.
  EXPECT_EQ(codeOf(rpc(sim, "exec", "sys/logout", session)), 0);
  EXPECT_TRUE(sim.state().at("sessions").as_array().empty());
  auto after = rpc(sim, "get", "/sys/status", session);
  EXPECT_EQ(codeOf(after), -11);
  EXPECT_EQ(after.at("result").at(0).at("status").at("message"), "No permission for the resource");
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimTest, EndSessionFaultExpiresTheSessionAfterItsCount) {
  Fleet fleet;
  // With "after" 2, two matching calls pass and the third one triggers the fault. "times" 1 then
  // uses the entry up.
  fleet.fault({{"url", "/sys/status"}, {"action", "end_session"}, {"after", 2}, {"times", 1}});
  SimServer sim(fleet);
  std::string session = login(sim);
  EXPECT_EQ(codeOf(rpc(sim, "get", "/sys/status", session)), 0);
  EXPECT_EQ(codeOf(rpc(sim, "get", "/sys/status", session)), 0);
  auto ended = rpc(sim, "get", "/sys/status", session);
  EXPECT_EQ(codeOf(ended), -11);
  EXPECT_EQ(ended.at("result").at(0).at("status").at("message"), "No permission for the resource");
  // This url does not match the fault, so the refusal can only come from the lost session and not
  // from the fault striking again.
  EXPECT_EQ(codeOf(rpc(sim, "get", "/dvmdb/adom", session)), -11);  // the session is gone
  // A new login works, and the entry is used up.
  std::string renewed = login(sim);
  EXPECT_EQ(codeOf(rpc(sim, "get", "/sys/status", renewed)), 0);
  const auto& entry = sim.state().at("fleet").at("faults").at(0);
  // Three calls were answered normally, yet "passed" stays at 2: it counts the calls let through
  // before the fault struck, not those that arrive after the entry is used up.
  EXPECT_EQ(entry.at("passed"), 2);
  EXPECT_EQ(entry.at("hits"), 1);
}

// The port line means the server answers, and a stop signal right after it
// (or at any later time) ends the server by its normal path.
TEST(SimTest, StopRightAfterThePortLine) {
  // The signal can land at a slightly different point of the start-up in each round, so several
  // rounds give a race more chances to show than one would.
  for (int i = 0; i < 8; ++i) {
    SimServer sim(Fleet{});
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(sim.stop(), 0);
    // The exit status alone would not reveal a server that ends properly but slowly, so the time
    // is bounded as well.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  }
}

TEST(SimTest, WrongPasswordIsRefused) {
  SimServer sim(Fleet{});
  auto answer =
      rpc(sim, "exec", "sys/login/user", "", json::object{{"user", kUser}, {"passwd", "wrong"}});
  EXPECT_EQ(codeOf(answer), -22);
  EXPECT_EQ(answer.at("result").at(0).at("status").at("message"), "Login fail");
  // The member must be missing altogether, because login takes the presence of "session" as
  // success.
  EXPECT_FALSE(answer.contains("session"));
}

TEST(SimTest, RequestsAreLogged) {
  SimServer sim(Fleet{});
  std::string session = login(sim);
  rpc(sim, "get", "/sys/status", session);
  auto requests = sim.requests();
  // The login is logged like any other call, so it is entry 0 and the status call is entry 1. The
  // ASSERT guards the index below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].at("method"), "get");
  EXPECT_EQ(requests[1].at("url"), "/sys/status");
  EXPECT_EQ(requests[1].at("session").as_string(), session);
  EXPECT_EQ(requests[1].at("verbose"), 1);
  EXPECT_GT(requests[1].at("port").to_number<int>(), 0);
  // The argument narrows the log to one url, spelt here as login sends it, without a leading
  // slash.
  EXPECT_EQ(sim.requests("sys/login/user").size(), 1u);
  sim.clearRequests();
  EXPECT_TRUE(sim.requests().empty());
}

TEST(SimTest, AdomListHonoursTheProductFilter) {
  Fleet fleet;
  // "_sim" holds settings for the simulator itself. It is placed in the fleet here so that the
  // test can check further down that it does not leak into an answer.
  fleet.adom("vexor", {{"_sim", json::object{{"note", "a setting of the simulator's own"}}}})
      .adom("other", {{"restricted_prds", "foc"}});
  fleet.device("vexor", deviceRecord("FW1")).device("vexor", deviceRecord("FW2", "down"));
  SimServer sim(fleet);
  std::string session = login(sim);
  // A filter is a list of conditions, hence the array within an array. "vexor" sets no
  // restricted_prds of its own and matches by its default, while "other" is set to "foc" and drops
  // out.
  json::value filter = json::array{json::array{"restricted_prds", "==", "vos"}};

  auto all = rpc(sim, "get", "/dvmdb/adom", session);
  EXPECT_EQ(all.at("result").at(0).at("data").as_array().size(), 2u);
  auto vos = rpc(sim, "get", "/dvmdb/adom", session, nullptr, {{"filter", filter}});
  const auto& list = vos.at("result").at(0).at("data").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name"), "vexor");
  // The fleet keeps devices under their ADOM, but the ADOM list must not carry them; they have a
  // url of their own.
  EXPECT_FALSE(list[0].as_object().contains("devices"));
  EXPECT_FALSE(list[0].as_object().contains("_sim"));

  auto devices = rpc(sim, "get", "/dvmdb/adom/vexor/device", session);
  const auto& records = devices.at("result").at(0).at("data").as_array();
  ASSERT_EQ(records.size(), 2u);
  // Records come back in the order they were added, so index 1 is FW2, the one created as "down".
  EXPECT_EQ(records[1].at("conn_status"), "down");
  EXPECT_FALSE(records[0].as_object().contains("_sim"));

  auto one = rpc(sim, "get", "/dvmdb/device/FW2", session);
  EXPECT_EQ(one.at("result").at(0).at("data").at("platform_str"), "VX-100F");
  // An unknown device and an unknown ADOM are both answered with -3 rather than with an empty
  // list.
  EXPECT_EQ(codeOf(rpc(sim, "get", "/dvmdb/device/nope", session)), -3);
  EXPECT_EQ(codeOf(rpc(sim, "get", "/dvmdb/adom/nope/device", session)), -3);
}

TEST(SimTest, BackupAnswersPerDevice) {
  Fleet fleet;
  fleet.adom("root");
  auto big = deviceRecord("BIG");
  // config_size asks for generated text of that many bytes, whereas config_text further down gives
  // the text itself. PLAIN has neither, and is the one device here whose answer comes as plain
  // text.
  big["_sim"] = json::object{{"config_size", 200000}};
  auto failing = deviceRecord("BAD");
  failing["_sim"] =
      json::object{{"backup_status", json::object{{"code", -1}, {"message", "timeout"}}}};
  auto text = deviceRecord("TEXT");
  text["_sim"] =
      json::object{{"config_text", "#config-version=1\n" + std::string(300, 'x') + "\n"}};
  fleet.device("root", deviceRecord("PLAIN")).device("root", big).device("root", failing);
  fleet.device("root", text);
  // With the order reversed, the targets TEXT, PLAIN, BIG, BAD, GONE are answered as GONE, BAD,
  // BIG, PLAIN, TEXT. The indexes 0 to 4 used below follow from this.
  fleet.set("backup", json::object{{"order", "reversed"}, {"wrap_base64", 76}});
  SimServer sim(fleet);
  std::string session = login(sim);

  json::object data{{"action", "get"},
                    {"resource", "/api/v2/monitor/system/config/backup/?scope=global"},
                    {"target", json::array{"/adom/root/device/TEXT", "/adom/root/device/PLAIN",
                                           "/adom/root/device/BIG", "/adom/root/device/BAD",
                                           "/adom/root/device/GONE"}}};
  auto answer = rpc(sim, "exec", "/sys/proxy/json", session, data);
  // The call as a whole succeeds although two of its devices fail; a failure is reported in the
  // status of that device's own element.
  ASSERT_EQ(codeOf(answer), 0);
  const auto& elements = answer.at("result").at(0).at("data").as_array();
  ASSERT_EQ(elements.size(), 5u);
  // GONE is not in the fleet. It still gets an element with a non-zero code, so the number of
  // answers equals the number of targets.
  EXPECT_EQ(elements[0].at("target"), "GONE");
  EXPECT_NE(elements[0].at("status").at("code"), 0);
  EXPECT_EQ(elements[1].at("status").at("message"), "timeout");

  std::string wrapped(elements[2].at("response").as_string());
  // The last line may be shorter, so the limit applies to all lines and the exact width to the
  // first. 200000 bytes become 266668 characters: 3508 full lines and one of 60.
  for (const auto& line : lines(wrapped)) EXPECT_LE(line.size(), 76u);
  EXPECT_EQ(lines(wrapped).front().size(), 76u);
  EXPECT_EQ(base64Decode(wrapped), sim.config("root", "BIG"));
  EXPECT_EQ(sim.config("root", "BIG")->size(), 200000u);

  // The plain answer is compared undecoded and whole, which also shows that wrap_base64 leaves it
  // alone.
  EXPECT_EQ(elements[3].at("response").as_string(), *sim.config("root", "PLAIN"));
  EXPECT_TRUE(elements[3].at("response").as_string().starts_with("#"));

  // Every Base64 answer is wrapped the same way, generated or not.
  for (const auto* name : {"BIG", "TEXT"}) {
    // The elements are picked by their place in the reversed answer: BIG is at 2, and TEXT, the
    // first target, is at 4.
    const auto& element = name == std::string_view("BIG") ? elements[2] : elements[4];
    std::string response(element.at("response").as_string());
    auto parts = lines(response);
    // Without this check an answer that was not wrapped at all would pass, as the loop below skips
    // the last line. TEXT has 319 bytes, so 428 characters: five full lines and one of 48.
    ASSERT_GT(parts.size(), 1u) << name;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ(parts[i].size(), 76u) << name;
    EXPECT_EQ(base64Decode(response), *sim.config("root", name)) << name;
  }
}

TEST(SimTest, FaultsApplyToTheirCallsOnly) {
  Fleet fleet;
  // An entry without an "action" answers with the given code and message in an ordinary result.
  // Naming the method keeps it from other methods on the same url.
  fleet.fault(
      {{"method", "get"}, {"url", "/sys/status"}, {"code", -6}, {"message", "busy"}, {"times", 1}});
  fleet.fault({{"url_regex", "/dvmdb/adom/.*"},
               {"action", "raw"},
               {"http_status", 500},
               {"body", "<html><body>Internal error</body></html>"},
               {"content_type", "text/html"}});
  fleet.fault({{"url", "/gone"}, {"action", "close"}});
  SimServer sim(fleet);
  std::string session = login(sim);

  EXPECT_EQ(codeOf(rpc(sim, "get", "/sys/status", session)), -6);
  EXPECT_EQ(codeOf(rpc(sim, "get", "/sys/status", session)), 0);  // used up

  // The request carries no session, and the fault answers it all the same. It goes through
  // sim.post because rpc would discard the HTML body and the HTTP status.
  auto raw = sim.post("/jsonrpc", R"({"method":"get","params":[{"url":"/dvmdb/adom/x"}]})");
  EXPECT_EQ(raw.status, 500);
  EXPECT_EQ(raw.body, "<html><body>Internal error</body></html>");

  auto closed = sim.post("/jsonrpc", R"({"method":"get","params":[{"url":"/gone"}]})");
  // The harness reports status 0 and an error text when the exchange itself fails, as opposed to
  // an HTTP error such as the 500 above.
  EXPECT_EQ(closed.status, 0);
  EXPECT_FALSE(closed.error.empty());

  EXPECT_EQ(sim.state().at("fleet").at("faults").at(0).at("hits"), 1);
  EXPECT_EQ(sim.stop(), 0);  // a dropped connection does not hurt the server
}

TEST(SimTest, CloudTokenAndSession) {
  Fleet fleet;
  SimServer sim(fleet);
  // The cloud login takes two steps: the password buys an access token, and the token buys a
  // session. That session is then used on /jsonrpc like one from an ordinary login.
  auto token =
      sim.post("/api/v1/oauth/token/", json::serialize(json::object{{"client_id", "Orvane"},
                                                                    {"grant_type", "password"},
                                                                    {"password", kPassword},
                                                                    {"username", kUser}}));
  auto tokenJson = json::parse(token.body).as_object();
  ASSERT_TRUE(tokenJson.contains("access_token"));
  auto session =
      sim.post("/p/nimbrel_jsonrpc_login/",
               json::serialize(json::object{{"access_token", tokenJson["access_token"]}}));
  std::string s(json::parse(session.body).at("session").as_string());
  EXPECT_EQ(codeOf(rpc(sim, "get", "/sys/status", s)), 0);

  auto refused = sim.post(
      "/api/v1/oauth/token/",
      R"({"client_id":"Orvane","grant_type":"password","password":"x","username":"admin"})");
  // These endpoints are not JSON-RPC: a refusal is a top-level "error" member, so codeOf would not
  // work on it.
  EXPECT_EQ(json::parse(refused.body).at("error"), "invalid_grant");
}

// Builds the data of a backup call for devices of the ADOM "root", keeping their order. An empty
// list gives an empty target array, which the test of generated configurations then replaces with
// its own.
json::object backupRequest(std::initializer_list<std::string_view> devices) {
  json::array targets;
  for (auto device : devices)
    targets.push_back(json::string("/adom/root/device/" + std::string(device)));
  return {{"action", "get"},
          {"resource", "/api/v2/monitor/system/config/backup/?scope=global"},
          {"target", std::move(targets)}};
}

// One fault on "get /sys/status" per case, as a raw client sees it.
struct FaultCase {
  // The defaults make up a case that expects a complete answer with status 200 and nothing more.
  // An empty bodyStart or header matches any answer, so a case names just what it cares about.
  // Designated initializers must follow the order of these fields.
  const char* name = "";
  json::object fault = {};
  long status = 200;                     // 0: the exchange fails
  // An optional and not a plain string, because "emptyBody" must demand an empty body, while other
  // cases leave the body unchecked.
  std::optional<std::string> body = {};  // the exact body, when given
  std::string bodyStart = {};
  std::string header = {};  // a header line the answer carries
  std::size_t size = 0;     // the body's exact size, when not 0
  // False asks for nothing; it does not claim that the body fails to parse.
  bool json = false;        // the body parses as JSON
  int minPieces = 0;        // the body came in at least that many reads
};

TEST(SimTest, FaultActionsAsTheClientSeesThem) {
  // The start of the simulator's own answer to "/sys/status", cut off after the url so that a case
  // can append what follows. It depends on the order in which the members are written.
  const std::string okStart =
      R"({"result":[{"status":{"code":0,"message":"OK"},"url":"/sys/status")";
  // "truncate" expects status 0 because a body cut short counts as a failed exchange. The
  // redirects are seen as 307 and 308 because the harness does not follow them. "oversizedShort"
  // asks for 10 bytes, fewer than the frame needs, and gets its first 10 characters. "dripReply"
  // sends 13 bytes but asks for 4 pieces, as several bytes may arrive in one read.
  const FaultCase cases[] = {
      {.name = "html500",
       .fault = {{"action", "raw"},
                 {"http_status", 500},
                 {"body", "<html>down</html>"},
                 {"content_type", "text/html"}},
       .status = 500,
       .body = "<html>down</html>",
       .header = "Content-Type: text/html"},
      {.name = "emptyBody",
       .fault = {{"action", "raw"}, {"body", ""}},
       .body = "",
       .header = "Content-Length: 0"},
      {.name = "notJson",
       .fault = {{"action", "raw"}, {"body", "Service unavailable"}},
       .body = "Service unavailable"},
      {.name = "listForObject",
       .fault = {{"action", "reply"}, {"reply", json::array{json::object{}}}},
       .body = "[{}]"},
      {.name = "emptyResult",
       .fault = {{"action", "reply"}, {"reply", json::object{{"result", json::array{}}}}},
       .body = R"({"result":[]})"},
      {.name = "errorStatus",
       .fault = {{"code", -20}, {"message", "Workspace is locked"}},
       .bodyStart = R"({"result":[{"status":{"code":-20,"message":"Workspace is locked"})"},
      {.name = "delayedStatus",
       .fault = {{"code", -6}, {"message", "busy"}, {"delay_ms", 50}},
       .bodyStart = R"({"result":[{"status":{"code":-6,"message":"busy"})"},
      {.name = "close", .fault = {{"action", "close"}}, .status = 0},
      {.name = "truncate", .fault = {{"action", "truncate"}}, .status = 0},
      {.name = "redirect",
       .fault = {{"action", "redirect"}, {"location", "https://127.0.0.1:9/jsonrpc"}},
       .status = 307,
       .body = "",
       .header = "Location: https://127.0.0.1:9/jsonrpc"},
      {.name = "redirect308",
       .fault = {{"action", "redirect"}, {"http_status", 308}, {"location", "https://localhost/x"}},
       .status = 308,
       .header = "Location: https://localhost/x"},
      {.name = "oversized",
       .fault = {{"action", "oversized"}, {"size", 300000}},
       .bodyStart = okStart + R"(,"data":"AAAA)",
       .header = "Content-Length: 300000",
       .size = 300000,
       .json = true},
      {.name = "oversizedShort",
       .fault = {{"action", "oversized"}, {"size", 10}},
       .body = R"({"result":)"},
      {.name = "oversizedChunked",
       .fault = {{"action", "oversized"}, {"size", 100000}, {"chunked", true}},
       .bodyStart = okStart,
       .header = "Transfer-Encoding: chunked",
       .size = 100000,
       .json = true},
      {.name = "dripReply",
       .fault = {{"action", "drip"},
                 {"interval_ms", 20},
                 {"reply", json::object{{"result", json::array{}}}}},
       .body = R"({"result":[]})",
       .minPieces = 4},
      {.name = "dripOwnAnswer",
       .fault = {{"action", "drip"}, {"interval_ms", 2}},
       .bodyStart = okStart,
       .json = true,
       .minPieces = 40},
      {.name = "unknownAction",
       .fault = {{"action", "nope"}},
       .status = 500,
       .body = "orvane-sim: unknown fault action nope"},
  };
  Fleet fleet;
  SimServer sim(fleet);
  std::string session = login(sim);
  // One server runs all cases. Each starts from a copy of the clean fleet, so no fault lives on
  // into the next case, and the session from before the loop stays valid when the fleet is
  // replaced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object fault = c.fault;
    fault["url"] = "/sys/status";
    Fleet withFault = fleet;
    withFault.fault(std::move(fault));
    sim.replaceFleet(withFault.value());

    auto answer = sim.post("/jsonrpc", envelope("get", "/sys/status", session));
    EXPECT_EQ(answer.status, c.status) << answer.error;
    // The error text and the status must agree: there is an error exactly when the case expects
    // status 0.
    EXPECT_EQ(answer.error.empty(), c.status != 0);
    if (c.body) {
      EXPECT_EQ(answer.body, *c.body);
    }
    EXPECT_TRUE(answer.body.starts_with(c.bodyStart)) << answer.body.substr(0, 200);
    EXPECT_NE(answer.headers.find(c.header), std::string::npos) << answer.headers;
    if (c.size != 0) {
      EXPECT_EQ(answer.body.size(), c.size);
    }
    json::error_code ec;
    json::parse(answer.body, ec);
    if (c.json) {
      EXPECT_FALSE(ec) << answer.body.substr(0, 200);
    }
    // Pieces are a lower bound, since the network may join small writes but a drip must not arrive
    // all at once.
    EXPECT_GE(answer.pieces, c.minPieces);
  }
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimTest, AppliedFaultsTakeEffectAndEveryArrivalCounts) {
  Fleet fleet;
  // "apply" lets the server carry out the write before the connection is closed, so the client
  // cannot tell from the failure whether it happened.
  fleet.fault({{"method", "add"},
               {"url", "/dvmdb/_meta_fields/vdom"},
               {"action", "close"},
               {"apply", true},
               {"times", 1}});
  fleet.fault({{"url", "/sys/status"}, {"action", "close"}});
  SimServer sim(fleet);
  std::string session = login(sim);
  json::object declaration{
      {"importance", "optional"}, {"length", 255}, {"name", "site_id"}, {"status", "enable"}};

  // The write is done although its answer never comes; sent again, it meets itself.
  auto first =
      sim.post("/jsonrpc", envelope("add", "/dvmdb/_meta_fields/vdom", session, declaration));
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(sim.state().at("fleet").at("sdwan70").at("metafields").as_array().size(), 1u);
  auto again = rpc(sim, "add", "/dvmdb/_meta_fields/vdom", session, declaration);
  // "times" 1 has used the fault up, so this is the server's real answer: -2, because the field
  // exists already.
  EXPECT_EQ(codeOf(again), -2);
  EXPECT_EQ(sim.requests("/dvmdb/_meta_fields/vdom").size(), 2u);

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sim.post("/jsonrpc", envelope("get", "/sys/status", session)).status, 0);
  // The count is exact: if the HTTP client quietly sent a request again after the closed
  // connection, the log would show more than three.
  EXPECT_EQ(sim.requests("/sys/status").size(), 3u);
  const auto& faults = sim.state().at("fleet").at("faults").as_array();
  EXPECT_EQ(faults[0].at("hits"), 1);
  EXPECT_EQ(faults[1].at("hits"), 3);
}

// A request the simulator holds on purpose; meanwhile other connections and
// the state endpoints are served, and stopping the server ends the wait.
struct WaitCase {
  // One way of holding a request per case; the members left empty are not applied. The fault,
  // server and backup settings end up in the fleet that replaces the first one.
  const char* name = "";
  json::object fault = {};   // on "get /sys/status" when not empty
  json::object server = {};  // members added to "server"
  json::object backup = {};  // the "backup" section
  // The delay per device concerns backups, so that case must send one. Two devices at 300000 ms
  // add up to the 600000 ms of the other cases.
  bool proxy = false;        // the held request is a backup of two devices
};

TEST(SimTest, HeldRequestsHoldNothingElse) {
  // 600000 ms is ten minutes, well past the two minutes the clients allow, so no request here can
  // finish by itself during the test.
  const WaitCase cases[] = {
      {.name = "hang", .fault = {{"action", "hang"}}},
      {.name = "faultDelay", .fault = {{"delay_ms", 600000}}},
      {.name = "drip", .fault = {{"action", "drip"}, {"interval_ms", 600000}}},
      {.name = "serverDelay", .server = {{"delay_ms", 600000}}},
      {.name = "backupDelay", .backup = {{"delay_ms_per_device", 300000}}, .proxy = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet;
    fleet.adom("root").device("root", deviceRecord("FW1")).device("root", deviceRecord("FW2"));
    SimServer sim(fleet);
    // The login comes before the delays are installed, because a delay set on the whole server is
    // not tied to one url and could hold the login too.
    std::string session = login(sim);
    if (!c.fault.empty()) {
      json::object fault = c.fault;
      fault["url"] = "/sys/status";
      fleet.fault(std::move(fault));
    }
    // These members are merged into the existing "server" section so that its other settings stay
    // as they are.
    for (const auto& member : c.server)
      fleet.value()["server"].as_object()[member.key()] = member.value();
    if (!c.backup.empty()) fleet.set("backup", c.backup);
    sim.replaceFleet(fleet.value());

    const std::string url = c.proxy ? "/sys/proxy/json" : "/sys/status";
    const std::string body = c.proxy ? envelope("exec", url, session, backupRequest({"FW1", "FW2"}))
                                     : envelope("get", url, session);
    constexpr int kHeld = 6;  // more than a small worker pool would serve at once
    // The vector has its full size before any thread starts. Each thread writes to its own
    // element, which needs no lock as long as the vector does not grow and is read after the
    // joins.
    std::vector<HttpAnswer> answers(kHeld);
    std::vector<std::thread> clients;
    for (auto& answer : answers) {
      clients.emplace_back([&] { answer = sim.post("/jsonrpc", body, {std::chrono::minutes(2)}); });
    }
    // Requests are logged on arrival, before they are held, so this waits until all six are inside
    // the server. The checks up to the joins are EXPECT and not ASSERT: returning early would
    // destroy joinable threads and end the whole test program.
    EXPECT_TRUE(eventually([&] { return sim.requests(url).size() == kHeld; }));
    EXPECT_NO_THROW(sim.state());  // the state lock is free
    // Stopping comes before joining. The other way round, the joins would wait for the clients'
    // own two-minute timeouts and show nothing about the stop.
    EXPECT_EQ(sim.stop(), 0);
    for (auto& client : clients) client.join();
    for (const auto& answer : answers) {
      // A held client must see its connection fail, not receive a late or half-made answer.
      EXPECT_FALSE(answer.error.empty()) << answer.status << " " << answer.body;
    }
  }
}

// A hung connection gives its worker back once the client gives up: more
// clients than workers come and go, and the server still answers.
TEST(SimTest, HungConnectionsEndWhenTheClientLeaves) {
  Fleet fleet;
  fleet.fault({{"url", "/hang"}, {"action", "hang"}});
  SimServer sim(fleet);
  std::string session = login(sim);
  std::vector<std::thread> clients;
  std::vector<HttpAnswer> answers(40);
  for (auto& answer : answers) {
    clients.emplace_back([&] {
      // The short timeout is the client giving up; the fault itself would never end the exchange.
      answer = sim.post("/jsonrpc", envelope("get", "/hang", session),
                        {std::chrono::milliseconds(1500)});
    });
  }
  for (auto& client : clients) client.join();
  for (const auto& answer : answers) EXPECT_EQ(answer.status, 0);
  // All 40 clients have left by now. The longer timeout gives the server time to notice that and
  // free its workers before it must answer.
  auto status =
      sim.post("/jsonrpc", envelope("get", "/sys/status", session), {std::chrono::seconds(30)});
  EXPECT_EQ(status.status, 200) << status.error;
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimTest, DelaySettingIsNotPartOfTheStatus) {
  Fleet fleet;
  // One millisecond is enough: the test is about where the setting shows up, not about the wait.
  fleet.value()["server"].as_object()["delay_ms"] = 1;
  SimServer sim(fleet);
  auto status = rpc(sim, "get", "/sys/status", login(sim));
  const auto& data = status.at("result").at(0).at("data").as_object();
  EXPECT_EQ(data.at("Hostname"), "orv-lab-01");
  EXPECT_FALSE(data.contains("delay_ms"));
}

TEST(SimTest, FaultPatternsAreCompiledWhenTheFleetIsLoaded) {
  Fleet fleet;
  // The pattern is not a valid regular expression. Such an entry must be ignored, so the three
  // calls below are answered normally and not closed.
  fleet.fault({{"url_regex", "(["}, {"action", "close"}});
  SimServer sim(fleet);
  std::string session = login(sim);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(codeOf(rpc(sim, "get", "/sys/status", session)), 0);
  const std::string& err = sim.stderrText();
  auto first = err.find("bad url_regex");
  ASSERT_NE(first, std::string::npos) << err;
  // Exactly one message after a login and three calls shows that the pattern is compiled on
  // loading and not again for each request.
  EXPECT_EQ(err.find("bad url_regex", first + 1), std::string::npos) << err;

  Fleet replaced;
  replaced.fault({{"url_regex", "/sys/st.*"}, {"code", -6}, {"message", "busy"}});
  // A replaced fleet has its patterns compiled as well, and the running session is still accepted.
  sim.replaceFleet(replaced.value());
  EXPECT_EQ(codeOf(rpc(sim, "get", "/sys/status", session)), -6);
}

// Generated configurations of every length around the seam between a
// device's own head and the shared body, plain and wrapped.
TEST(SimTest, GeneratedConfigurationsDecodeToTheirText) {
  // Lengths 0 to 4 cover the empty text and all three Base64 endings: 3 bytes need no padding, 1
  // byte needs two signs, 2 bytes need one. 300001 leaves a remainder of 1 when divided by 3, so
  // the largest text ends in padding too.
  std::vector<std::size_t> sizes{0, 1, 2, 3, 4, 65536, 300001};
  for (std::size_t size = 180; size <= 280; ++size) sizes.push_back(size);
  Fleet fleet;
  fleet.adom("root");
  json::array targets;
  for (auto size : sizes) {
    std::string name = "G" + std::to_string(size);
    auto record = deviceRecord(name);
    record["_sim"] = json::object{{"config_size", size}};
    fleet.device("root", record);
    targets.push_back(json::string("/adom/root/device/" + name));
  }
  SimServer sim(fleet);
  std::string session = login(sim);
  for (std::size_t wrap : {0, 76, 64}) {
    SCOPED_TRACE(wrap);
    fleet.set("backup", json::object{{"wrap_base64", wrap}});
    sim.replaceFleet(fleet.value());
    json::object data = backupRequest({});
    data["target"] = targets;
    auto answer = rpc(sim, "exec", "/sys/proxy/json", session, data);
    const auto& elements = answer.at("result").at(0).at("data").as_array();
    ASSERT_EQ(elements.size(), sizes.size());
    // The new "backup" section sets no order, so the answers follow the targets and index i means
    // the same device in both lists.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string response(elements[i].at("response").as_string());
      auto expected = sim.config("root", "G" + std::to_string(sizes[i]));
      ASSERT_TRUE(expected);
      EXPECT_EQ(expected->size(), sizes[i]);
      EXPECT_EQ(base64Decode(response), *expected) << sizes[i];
      auto parts = lines(response);
      // The last line is exempt: 228 bytes fill four lines of 76 exactly, but 229 leave a short
      // fifth. Writing p + 1 instead of size() - 1 keeps the loop right for an empty answer, where
      // the subtraction would wrap round.
      for (std::size_t p = 0; wrap != 0 && p + 1 < parts.size(); ++p) {
        EXPECT_EQ(parts[p].size(), wrap) << sizes[i];
      }
      if (wrap == 0) {
        EXPECT_EQ(response.find('\n'), std::string::npos);
      }
    }
  }
  auto big = sim.config("root", "G300001");
  EXPECT_TRUE(big->starts_with("#config-version=VX-100F-")) << big->substr(0, 80);
  EXPECT_NE(big->find("set hostname \"G300001\""), std::string::npos);
}

TEST(SimTest, DeviceEditsChangeTheAnswers) {
  Fleet fleet;
  fleet.adom("root").device("root", deviceRecord("FW1"));
  SimServer sim(fleet);
  std::string session = login(sim);
  // Asks the server anew on each call, so the same line can check the state before and after an
  // edit. It returns a copy because the answer it reads from ends with the lambda.
  auto listed = [&] {
    auto devices = rpc(sim, "get", "/dvmdb/adom/root/device", session);
    return json::value(devices.at("result").at(0).at("data").at(0));
  };
  auto backedUp = [&] {
    auto answer = rpc(sim, "exec", "/sys/proxy/json", session, backupRequest({"FW1"}));
    return std::string(answer.at("result").at(0).at("data").at(0).at("response").as_string());
  };
  EXPECT_EQ(listed().at("conn_status"), "up");
  EXPECT_TRUE(backedUp().starts_with("#config-version="));

  // The edit is merged into the record: named members are replaced, a null removes one, and the
  // rest stay. It takes effect at once, without replacing the fleet.
  auto record = sim.updateDevice("root", "FW1",
                                 {{"conn_status", "down"},
                                  {"flags", nullptr},
                                  {"_sim", json::object{{"config_text", "config changed\n"}}}});
  EXPECT_EQ(record.at("conn_status"), "down");
  EXPECT_FALSE(record.contains("flags"));
  EXPECT_EQ(listed().at("conn_status"), "down");
  EXPECT_FALSE(listed().as_object().contains("flags"));
  // The answer was plain text before the edit. With its own config_text the device now answers in
  // Base64, so it has to be decoded first.
  EXPECT_EQ(base64Decode(backedUp()), "config changed\n");
  EXPECT_EQ(sim.config("root", "FW1"), "config changed\n");

  // A device that is not there gives 404. A request without "set" and a body that is not JSON are
  // malformed and give 400.
  EXPECT_EQ(sim.post("/_sim/device", R"({"adom":"root","device":"FW9","set":{}})").status, 404);
  EXPECT_EQ(sim.post("/_sim/device", R"({"adom":"root","device":"FW1"})").status, 400);
  EXPECT_EQ(sim.post("/_sim/device", "not json").status, 400);
}

// What a restore writes into a 7.0 server: one template assigned to FW1, one
// member, one variable set on FW1.
void restoreOneTemplate(const SimServer& sim, const std::string& session) {
  const std::string members = "/pm/config/adom/branch/wanprof/T1/system/sdwan/members";
  // The steps run in the order of a restore: the update and the member both address T1, so the
  // template is added first. ASSERT is possible because the function returns void, and it leaves
  // this helper at the first step that fails.
  ASSERT_EQ(codeOf(rpc(sim, "add", "/pm/wanprof/adom/branch", session,
                       json::array{json::object{{"name", "T1"}, {"description", "d"}}})),
            0);
  ASSERT_EQ(codeOf(rpc(sim, "update", "/pm/wanprof/adom/branch/T1", session,
                       json::object{{"scope member", json::array{json::object{
                                                         {"name", "FW1"}, {"vdom", "root"}}}}})),
            0);
  // No seq-num is sent; the server numbers the member itself, and the reading tests expect 1.
  ASSERT_EQ(
      codeOf(rpc(sim, "add", members, session,
                 json::object{
                     {"interface", json::array{"port1"}}, {"gateway", "192.0.2.1"}, {"cost", 5}})),
      0);
  ASSERT_EQ(codeOf(rpc(sim, "add", "/dvmdb/_meta_fields/vdom", session,
                       json::object{{"importance", "optional"},
                                    {"length", 255},
                                    {"name", "site_id"},
                                    {"status", "enable"}})),
            0);
  ASSERT_EQ(codeOf(rpc(sim, "set", "/dvmdb/adom/branch/device/FW1/vdom/root", session,
                       json::object{{"meta fields", json::object{{"site_id", "42"}}}})),
            0);
}

// FW2 gets no values and "other" no templates, so the tests can compare restored objects with
// untouched ones.
Fleet branchFleet() {
  Fleet fleet;
  fleet.adom("branch").device("branch", deviceRecord("FW1")).device("branch", deviceRecord("FW2"));
  fleet.adom("other");
  return fleet;
}

TEST(SimTest, RestoredObjectsReadBackOnTheirUrls) {
  SimServer sim(branchFleet());
  std::string session = login(sim);
  restoreOneTemplate(sim, session);

  // The template reads back with an empty "type" that was not sent, and without its members, which
  // are read on their own url.
  const json::value tmpl = json::parse(
      R"({"name":"T1","description":"d","type":"","scope member":[{"name":"FW1","vdom":"root"}]})");
  const json::value member =
      json::parse(R"({"interface":["port1"],"gateway":"192.0.2.1","cost":5,"seq-num":1})");
  // The same member is expected under both "sdwan" and "virtual-wan-link". FW2 exists but was
  // given no values, so its vdom answers with empty meta fields and not with an error.
  const std::pair<std::string, json::value> reads[] = {
      {"/pm/wanprof/adom/branch", json::array{tmpl}},
      {"/pm/wanprof/adom/branch/T1", tmpl},
      {"/pm/config/adom/branch/wanprof/T1/system/sdwan/members/1", member},
      {"/pm/config/adom/branch/wanprof/T1/system/virtual-wan-link/members/1", member},
      {"/dvmdb/adom/branch/device/FW1/vdom/root",
       json::parse(R"({"name":"root","meta fields":{"site_id":"42"}})")},
      {"/dvmdb/adom/branch/device/FW2/vdom/root",
       json::parse(R"({"name":"root","meta fields":{}})")},
  };
  for (const auto& [url, expected] : reads) {
    auto answer = rpc(sim, "get", url, session);
    ASSERT_EQ(codeOf(answer), 0) << url;
    // The whole data is compared, so a stray internal member in an answer would fail the test too.
    EXPECT_EQ(answer.at("result").at(0).at("data"), expected) << url;
  }
  // -3 stands for an object that is missing, whether template, member, device or vdom. The ADOM
  // "other" exists but has no template list at all, which is told apart by -6.
  const std::pair<std::string, std::int64_t> refused[] = {
      {"/pm/wanprof/adom/branch/T9", -3},
      {"/pm/config/adom/branch/wanprof/T1/system/sdwan/members/7", -3},
      {"/dvmdb/adom/branch/device/FW9/vdom/root", -3},
      {"/dvmdb/adom/branch/device/FW1/vdom/dmz", -3},
      {"/pm/wanprof/adom/other", -6},  // no template list: no SD-WAN in that ADOM
  };
  for (const auto& [url, code] : refused)
    EXPECT_EQ(codeOf(rpc(sim, "get", url, session)), code) << url;
  // Reads create nothing in the state.
  const auto& values = sim.state().at("fleet").at("sdwan70").at("values").at("branch").as_object();
  EXPECT_FALSE(values.contains("FW2"));
  EXPECT_FALSE(sim.state().at("fleet").at("sdwan70").at("templates").as_object().contains("other"));
}

TEST(SimTest, RestoredStateCanBeEditedThroughTheFleet) {
  SimServer sim(branchFleet());
  std::string session = login(sim);
  restoreOneTemplate(sim, session);

  // Takes a copy of the server's state, edits it and sends it back whole. What the restore wrote
  // must therefore be held inside the fleet, or replacing the fleet would lose it.
  json::object fleet = sim.state().at("fleet").as_object();
  auto& sdwan70 = fleet.at("sdwan70").as_object();
  sdwan70.at("templates").at("branch").at(0).at("members").at(0).as_object()["gateway"] =
      "203.0.113.9";
  // Values are filed by ADOM, device and vdom, in that order, while members lie inside their
  // template.
  sdwan70.at("values").at("branch").at("FW1").at("root").as_object()["site_id"] = "43";
  sim.replaceFleet(fleet);

  auto member =
      rpc(sim, "get", "/pm/config/adom/branch/wanprof/T1/system/sdwan/members/1", session);
  EXPECT_EQ(member.at("result").at(0).at("data").at("gateway"), "203.0.113.9");
  auto values = rpc(sim, "get", "/dvmdb/adom/branch/device/FW1/vdom/root", session);
  EXPECT_EQ(values.at("result").at(0).at("data").at("meta fields").at("site_id"), "43");
  // The server's own bookkeeping survives the round trip.
  auto added = rpc(sim, "add", "/pm/config/adom/branch/wanprof/T1/system/sdwan/members", session,
                   json::object{{"interface", json::array{"port2"}}});
  // The new member gets 2 because the numbering goes on after the member restored as 1.
  EXPECT_EQ(added.at("result").at(0).at("data").at("seq-num"), 2);
  EXPECT_EQ(codeOf(rpc(sim, "add", "/dvmdb/_meta_fields/vdom", session,
                       json::object{{"name", "site_id"}})),
            -2);
}

TEST(SimTest, CloudEndpointsDripTheirOwnAnswer) {
  Fleet fleet;
  // These endpoints are matched by "path" because their requests carry no JSON-RPC url. Without a
  // "reply" the fault sends the endpoint's real answer in small pieces.
  fleet.fault({{"path", "/api/v1/oauth/token/"}, {"action", "drip"}, {"interval_ms", 1}});
  SimServer sim(fleet);
  auto token =
      sim.post("/api/v1/oauth/token/", json::serialize(json::object{{"client_id", "Orvane"},
                                                                    {"grant_type", "password"},
                                                                    {"password", kPassword},
                                                                    {"username", kUser}}));
  EXPECT_EQ(token.status, 200);
  EXPECT_TRUE(json::parse(token.body).as_object().contains("access_token")) << token.body;
  // A complete, parseable token could also come in one read; the number of pieces proves that it
  // was dripped.
  EXPECT_GT(token.pieces, 10);
}

TEST(HarnessTest, RunProcessCapturesStreamsAndStatus) {
  RunOptions options;
  options.stdinText = "typed input\n";
  // These variables are added to those the harness sets itself: the child also sees SSL_CERT_FILE,
  // which is not listed here.
  options.env = {{"E2E_PROBE", "probe-value"}};
  auto result =
      runProcess("/bin/sh",
                 {"/bin/sh", "-c",
                  "read line; echo \"$line/$E2E_PROBE\"; echo \"$SSL_CERT_FILE\" >&2; exit 3"},
                 options);
  EXPECT_EQ(result.status, 3);
  // The shell's read strips the newline from the typed line and echo puts one back after the probe
  // value.
  EXPECT_EQ(result.out, "typed input/probe-value\n");
  // Child processes are pointed at the harness's own certificate authority, so that they accept
  // the simulator's certificate.
  EXPECT_EQ(result.err, tls().ca + "\n");
  EXPECT_FALSE(result.timedOut);
}

TEST(HarnessTest, RunProcessKillsOnTimeout) {
  RunOptions options;
  options.timeout = std::chrono::seconds(1);
  // With exec, sleep takes the place of the shell, so the kill reaches it directly. As a child of
  // the shell it could outlive the kill and keep the output pipes open.
  auto result = runProcess("/bin/sh", {"/bin/sh", "-c", "exec sleep 30"}, options);
  EXPECT_TRUE(result.timedOut);
  // A death by signal is reported the way shells do it, as 128 plus the signal number: SIGKILL is
  // 9, so 137.
  EXPECT_EQ(result.status, 128 + SIGKILL);
}

}  // namespace
}  // namespace e2e
