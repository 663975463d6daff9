// The simulator and the harness, checked over raw HTTPS (libcurl) without the
// client library, so that the library's own tests can trust both.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

json::object rpc(const SimServer& sim, std::string_view method, std::string_view url,
                 std::string_view session, json::value data = nullptr, json::object extra = {}) {
  json::object param{{"url", url}, {"data", data}};
  for (auto& member : extra) param[member.key()] = member.value();
  json::object envelope{
      {"method", method}, {"params", json::array{param}}, {"session", session}, {"verbose", 1}};
  auto answer = sim.post("/jsonrpc", json::serialize(envelope));
  json::error_code ec;
  auto value = json::parse(answer.body, ec);
  return !ec && value.is_object() ? value.get_object() : json::object{};
}

std::int64_t codeOf(const json::object& answer) {
  return answer.at("result").at(0).at("status").at("code").to_number<std::int64_t>();
}

std::string login(const SimServer& sim) {
  auto answer =
      rpc(sim, "exec", "sys/login/user", "", json::object{{"user", kUser}, {"passwd", kPassword}});
  return std::string(answer.at("session").as_string());
}

std::string base64Decode(std::string_view in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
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

  EXPECT_EQ(codeOf(rpc(sim, "exec", "sys/logout", session)), 0);
  EXPECT_TRUE(sim.state().at("sessions").as_array().empty());
  auto after = rpc(sim, "get", "/sys/status", session);
  EXPECT_EQ(codeOf(after), -11);
  EXPECT_EQ(after.at("result").at(0).at("status").at("message"), "No permission for the resource");
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimTest, WrongPasswordIsRefused) {
  SimServer sim(Fleet{});
  auto answer =
      rpc(sim, "exec", "sys/login/user", "", json::object{{"user", kUser}, {"passwd", "wrong"}});
  EXPECT_EQ(codeOf(answer), -22);
  EXPECT_EQ(answer.at("result").at(0).at("status").at("message"), "Login fail");
  EXPECT_FALSE(answer.contains("session"));
}

TEST(SimTest, RequestsAreLogged) {
  SimServer sim(Fleet{});
  std::string session = login(sim);
  rpc(sim, "get", "/sys/status", session);
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].at("method"), "get");
  EXPECT_EQ(requests[1].at("url"), "/sys/status");
  EXPECT_EQ(requests[1].at("session").as_string(), session);
  EXPECT_EQ(requests[1].at("verbose"), 1);
  EXPECT_GT(requests[1].at("port").to_number<int>(), 0);
  EXPECT_EQ(sim.requests("sys/login/user").size(), 1u);
  sim.clearRequests();
  EXPECT_TRUE(sim.requests().empty());
}

TEST(SimTest, AdomListHonoursTheProductFilter) {
  Fleet fleet;
  fleet.adom("vexor").adom("other", {{"restricted_prds", "foc"}});
  fleet.device("vexor", deviceRecord("FW1")).device("vexor", deviceRecord("FW2", "down"));
  SimServer sim(fleet);
  std::string session = login(sim);
  json::value filter = json::array{json::array{"restricted_prds", "==", "vos"}};

  auto all = rpc(sim, "get", "/dvmdb/adom", session);
  EXPECT_EQ(all.at("result").at(0).at("data").as_array().size(), 2u);
  auto vos = rpc(sim, "get", "/dvmdb/adom", session, nullptr, {{"filter", filter}});
  const auto& list = vos.at("result").at(0).at("data").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name"), "vexor");
  EXPECT_FALSE(list[0].as_object().contains("devices"));

  auto devices = rpc(sim, "get", "/dvmdb/adom/vexor/device", session);
  const auto& records = devices.at("result").at(0).at("data").as_array();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].at("conn_status"), "down");
  EXPECT_FALSE(records[0].as_object().contains("_sim"));

  auto one = rpc(sim, "get", "/dvmdb/device/FW2", session);
  EXPECT_EQ(one.at("result").at(0).at("data").at("platform_str"), "VX-100F");
  EXPECT_EQ(codeOf(rpc(sim, "get", "/dvmdb/device/nope", session)), -3);
  EXPECT_EQ(codeOf(rpc(sim, "get", "/dvmdb/adom/nope/device", session)), -3);
}

TEST(SimTest, BackupAnswersPerDevice) {
  Fleet fleet;
  fleet.adom("root");
  auto big = deviceRecord("BIG");
  big["_sim"] = json::object{{"config_size", 200000}};
  auto failing = deviceRecord("BAD");
  failing["_sim"] =
      json::object{{"backup_status", json::object{{"code", -1}, {"message", "timeout"}}}};
  auto text = deviceRecord("TEXT");
  text["_sim"] =
      json::object{{"config_text", "#config-version=1\n" + std::string(300, 'x') + "\n"}};
  fleet.device("root", deviceRecord("PLAIN")).device("root", big).device("root", failing);
  fleet.device("root", text);
  fleet.set("backup", json::object{{"order", "reversed"}, {"wrap_base64", 76}});
  SimServer sim(fleet);
  std::string session = login(sim);

  json::object data{{"action", "get"},
                    {"resource", "/api/v2/monitor/system/config/backup/?scope=global"},
                    {"target", json::array{"/adom/root/device/TEXT", "/adom/root/device/PLAIN",
                                           "/adom/root/device/BIG", "/adom/root/device/BAD",
                                           "/adom/root/device/GONE"}}};
  auto answer = rpc(sim, "exec", "/sys/proxy/json", session, data);
  ASSERT_EQ(codeOf(answer), 0);
  const auto& elements = answer.at("result").at(0).at("data").as_array();
  ASSERT_EQ(elements.size(), 5u);
  EXPECT_EQ(elements[0].at("target"), "GONE");
  EXPECT_NE(elements[0].at("status").at("code"), 0);
  EXPECT_EQ(elements[1].at("status").at("message"), "timeout");

  std::string wrapped(elements[2].at("response").as_string());
  for (const auto& line : lines(wrapped)) EXPECT_LE(line.size(), 76u);
  EXPECT_EQ(lines(wrapped).front().size(), 76u);
  EXPECT_EQ(base64Decode(wrapped), sim.config("root", "BIG"));
  EXPECT_EQ(sim.config("root", "BIG")->size(), 200000u);

  EXPECT_EQ(elements[3].at("response").as_string(), *sim.config("root", "PLAIN"));
  EXPECT_TRUE(elements[3].at("response").as_string().starts_with("#"));

  // Every Base64 answer is wrapped the same way, generated or not.
  for (const auto* name : {"BIG", "TEXT"}) {
    const auto& element = name == std::string_view("BIG") ? elements[2] : elements[4];
    std::string response(element.at("response").as_string());
    auto parts = lines(response);
    ASSERT_GT(parts.size(), 1u) << name;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ(parts[i].size(), 76u) << name;
    EXPECT_EQ(base64Decode(response), *sim.config("root", name)) << name;
  }
}

TEST(SimTest, FaultsApplyToTheirCallsOnly) {
  Fleet fleet;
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

  auto raw = sim.post("/jsonrpc", R"({"method":"get","params":[{"url":"/dvmdb/adom/x"}]})");
  EXPECT_EQ(raw.status, 500);
  EXPECT_EQ(raw.body, "<html><body>Internal error</body></html>");

  auto closed = sim.post("/jsonrpc", R"({"method":"get","params":[{"url":"/gone"}]})");
  EXPECT_EQ(closed.status, 0);
  EXPECT_FALSE(closed.error.empty());

  EXPECT_EQ(sim.state().at("fleet").at("faults").at(0).at("hits"), 1);
  EXPECT_EQ(sim.stop(), 0);  // a dropped connection does not hurt the server
}

TEST(SimTest, CloudTokenAndSession) {
  Fleet fleet;
  SimServer sim(fleet);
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
  EXPECT_EQ(json::parse(refused.body).at("error"), "invalid_grant");
}

TEST(HarnessTest, RunProcessCapturesStreamsAndStatus) {
  RunOptions options;
  options.stdinText = "typed input\n";
  options.env = {{"E2E_PROBE", "probe-value"}};
  auto result =
      runProcess("/bin/sh",
                 {"/bin/sh", "-c",
                  "read line; echo \"$line/$E2E_PROBE\"; echo \"$SSL_CERT_FILE\" >&2; exit 3"},
                 options);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "typed input/probe-value\n");
  EXPECT_EQ(result.err, tls().ca + "\n");
  EXPECT_FALSE(result.timedOut);
}

TEST(HarnessTest, RunProcessKillsOnTimeout) {
  RunOptions options;
  options.timeout = std::chrono::seconds(1);
  auto result = runProcess("/bin/sh", {"/bin/sh", "-c", "exec sleep 30"}, options);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.status, 128 + SIGKILL);
}

}  // namespace
}  // namespace e2e
