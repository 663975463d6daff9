/*
 * Tests the backup itself, from the proxy request for a batch to the files in the folder. The
 * helpers build JSON replies, send one batch through the fake HTTP layer and hand the answers to
 * settleSlice, which matches them to devices, saves them and returns a tally. The reply decoder is
 * also fed directly, cut into pieces in many ways. The last two tests run backupConfigs as a
 * whole, with a folder and a clock of their own. Replies are queued in the order the requests are
 * made, and most results are checked in both the files and the log.
 */
#include "orv-cli/backup/backup_driver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "fake_http.hpp"
#include "orv-cli/backup/backup_batch.hpp"
#include "orvanelib/backup/backup.hpp"
#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "tests/support/codec.hpp"
#include "util/file.hpp"

namespace {

namespace fs = std::filesystem;
using orvlib::AdomDeviceTuple;
using testing_support::FakeHttp;

// Counts overlapping matches as well, since the search resumes one character after each hit.
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// By default a connected device in "root". The serial is made from the name, so a metadata file
// can be traced back to its device.
AdomDeviceTuple tuple(std::string name, std::string conn = "up", std::string adom = "root") {
  AdomDeviceTuple t;
  t.Adom = adom;
  t.Devicename = name;
  t.ConnStatus = conn;
  t.Meta.Device = name;
  t.Meta.Sn = "SN-" + name;
  return t;
}

// The texts go into the JSON as they are, so callers must escape them: "#cfg\\n" in C++ source
// becomes the JSON escape \n, while a bare quote would break the reply.
std::string element(std::string target, std::string response, int code = 0,
                    std::string message = "OK") {
  return R"({"response":")" + response + R"(","status":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + R"("},"target":")" + target + R"("})";
}

std::string reply(std::vector<std::string> elements) {
  std::string data;
  // The comma goes in front of each element but the first; an empty list gives "data":[], still a
  // valid reply.
  for (auto& e : elements) data += (data.empty() ? "" : ",") + e;
  return R"({"result":[{"status":{"code":0,"message":"OK"},"url":"/sys/proxy/json","data":[)" +
         data + "]}]}";
}

class ProxyTest : public testing_support::ClientTest {
 protected:
  void SetUp() override {
    // The working directory belongs to the whole process. It is remembered before the change so
    // that TearDown can put it back, and tests of this class cannot run side by side in one
    // process.
    previous_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("backup_proxy_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The test leaves the folder before deleting it, so that the process is not left in a
    // directory that no longer exists.
    fs::current_path(previous_);
    fs::remove_all(dir_);
    // Checked after each test of this class: whatever path was taken, the session id must not have
    // reached the log.
    EXPECT_EQ(logText.find("sess-secret"), std::string::npos) << logText;
  }

  // The files written, by extension: name -> content.
  std::map<std::string, std::string> files(const std::string& extension) const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() == extension) {
        out[entry.path().filename().string()] = util::readFile(entry.path().string()).value();
      }
    }
    return out;
  }

  // The configurations saved, by device name (adom "root"), and no other file.
  std::map<std::string, std::string> savedConfigs() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.ends_with(".conf") || name.ends_with(".xml")) << name;
      // The cut below drops 5 characters in front for "root-" and 18 at the end: a dash, 12 digits
      // and ".conf". So "root-A-102724023000.conf" gives "A".
      if (!name.ends_with(".conf")) continue;
      // "root-<device>-<12-digit stamp>.conf"
      out[name.substr(5, name.size() - 5 - 18)] = util::readFile(entry.path().string()).value();
    }
    return out;
  }

 private:
  fs::path previous_;
  fs::path dir_;
};

// One batch's proxy request on the client's own connection, as the batch
// loop makes it with one lane: described, fetched, a failure logged.
util::Result<std::vector<orvlib::ProxyAnswer>> backupOneBatch(
    orvlib::OrvaneClient& client, std::span<const AdomDeviceTuple> batch) {
  orvlib::describeBackupRequest(client.Session, batch);
  orvlib::BackupFetch fetch =
      orvlib::fetchBackups(client, orvlib::backupRequestBody(client.Session, batch));
  orvlib::logFetchFailure(fetch);
  // A member of a local object is not moved by a plain return, so the move is spelled out to hand
  // over the answers instead of copying them.
  return std::move(fetch.answers);
}

TEST_F(ProxyTest, RequestOnTheWireTargetsConnectedDevices) {
  http.answer(reply({}));
  // Only the exact state "up" counts as connected, so "UP" is skipped just like "down" and B is
  // the one target left.
  std::vector<AdomDeviceTuple> batch{tuple("A", "down"), tuple("B"), tuple("C", "UP", "other")};
  auto answers = backupOneBatch(client, batch);
  ASSERT_TRUE(answers.has_value());
  EXPECT_TRUE(answers->empty());
  ASSERT_EQ(http.posts.size(), 1u);
  EXPECT_EQ(http.posts[0].url, "https://10.0.0.1:443/jsonrpc?");
  // The whole body is compared as text, so the order of the members and the null values are part
  // of what is checked.
  EXPECT_EQ(http.posts[0].body,
            R"({"method":"exec","params":[{"url":"/sys/proxy/json","data":{"action":"get",)"
            R"("resource":"/api/v2/monitor/system/config/backup/?scope=global",)"
            R"("target":["/adom/root/device/B"]},"option":"","scope member":null,)"
            R"("expand datasrc":null}],"session":"sess-secret","verbose":0,"sub fetch":0})");
  EXPECT_NE(logText.find("Device connection for A(root) is down, skipping"), std::string::npos);
  EXPECT_NE(logText.find("Query scope: B(root)"), std::string::npos);
  EXPECT_NE(logText.find("Device connection for C(other) is UP, skipping"), std::string::npos);
  EXPECT_NE(logText.find("Request {/sys/proxy/json map[action:get"), std::string::npos) << logText;
  // The request sent carries the real session id; its copy in the log must have it masked.
  EXPECT_NE(logText.find(R"("session":"*****")"), std::string::npos) << logText;
}

TEST_F(ProxyTest, SendFailureIsLoggedAndReturned) {
  http.failWith("Post \"https://10.0.0.1:443/jsonrpc?\": connection refused");
  std::vector<AdomDeviceTuple> batch{tuple("A")};
  auto answers = backupOneBatch(client, batch);
  ASSERT_FALSE(answers.has_value());
  EXPECT_NE(logText.find("Send failed: Post "), std::string::npos) << logText;
}

// A folder of its own for a test's temporary files.
struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("proxy_sink_test_" + std::to_string(::getpid()));
  ScratchDir() { fs::create_directories(path); }
  // Runs also when an ASSERT ends the test early, so the folder is removed after a failure too.
  ~ScratchDir() { fs::remove_all(path); }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), {}));
  }
};

// One batch on the client's own connection, saved in the working directory
// at the current time.
orvcli::BackupTally settleOneBatch(orvlib::OrvaneClient& client, std::span<AdomDeviceTuple> batch,
                                   const std::string& orvIp, const std::string& orvSn,
                                   const std::string& orvHostname) {
  // Only the server's three texts are set, and they end up in the metadata file. Everything else
  // in the run keeps its default.
  orvcli::BackupRun run;
  run.server.ip = orvIp;
  run.server.serial = orvSn;
  run.server.hostname = orvHostname;
  return orvcli::settleSlice(batch, backupOneBatch(client, batch), run);
}

// One answer as the reply's JSON gives it.
struct ExpectedAnswer {
  std::string Response;  // plain ("#...") or Base64
  orvlib::BackupStatus Status;
  std::string Target;
};

// What a stored configuration holds for a "response" text.
std::string decodedConfig(const std::string& response) {
  // A text starting with "#" is a plain configuration and is kept as it is; anything else is taken
  // as Base64. For damaged text no fault is reported here, so the sink's stored bytes must equal
  // what this decoder gives.
  if (response.starts_with("#")) return response;
  return testing_support::base64Decode(response).bytes;
}

// The reply given to the streaming sink whole, in two pieces cut anywhere and
// byte by byte decodes as `expected`; every configuration's content is the
// decoded response, and nothing is left in `folder` once the answers go.
void expectSinkDecodes(const fs::path& folder, const std::string& body,
                       const std::vector<ExpectedAnswer>& expected) {
  // The second, empty entry is filled by the next loop with one piece per character. An empty body
  // thus gives one empty piece and also a run with no write at all.
  std::vector<std::vector<std::string>> splits{{body}, {}};
  for (char ch : body) splits.back().emplace_back(1, ch);
  // Cuts fall at 1, 18, 35 and so on, which puts them inside names, escapes and Base64 groups
  // without trying each position of the long bodies.
  for (std::size_t cut = 1; cut < body.size(); cut += 17) {
    splits.push_back({body.substr(0, cut), body.substr(cut)});
  }
  for (const auto& pieces : splits) {
    SCOPED_TRACE(pieces.size());
    {
      // The inner block ends the life of the sink and its answers before the folder is checked,
      // since they may hold files there until they go.
      orvlib::ProxyReplySink sink(folder.string());
      for (const auto& piece : pieces) ASSERT_TRUE(sink.write(piece).has_value());
      auto answers = sink.finish();
      ASSERT_EQ(answers.size(), expected.size());
      for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].Target, expected[i].Target) << i;
        EXPECT_EQ(answers[i].Status.Code, expected[i].Status.Code) << i;
        EXPECT_EQ(answers[i].Status.Message, expected[i].Status.Message) << i;
        const std::string name = "saved-" + std::to_string(i);
        // The response must be there even for an answer without one, as it is used without a null
        // check. The name is relative to the folder given to the sink.
        ASSERT_TRUE(answers[i].Response->saveAs(name, 0644, true).has_value()) << i;
        EXPECT_EQ(util::readFile((folder / name).string()).value(),
                  decodedConfig(expected[i].Response))
            << i;
        // The saved copy is removed so that the emptiness check below sees only what the sink
        // itself left behind.
        fs::remove(folder / name);
      }
    }
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

// Base64 of a few hundred bytes as a server may write it in JSON: wrapped
// lines ("\r\n" escapes) and some "/" written "\/". Returns the JSON form
// and the text it stands for.
std::pair<std::string, std::string> escapedBase64() {
  std::string bytes;
  // The factor 37 is odd, so the first 256 steps go through each byte value once and the remaining
  // 44 repeat some of them. The 300 bytes give 400 Base64 characters without padding.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 37 + 11);
  const std::string encoded = testing_support::base64Encode(bytes);
  std::string json;
  std::string text;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Breaks come before characters 76, 152, 228, 304 and 380. The JSON form gets the escapes, the
    // text form the real CR and LF.
    if (i > 0 && i % 76 == 0) {
      json += "\\r\\n";
      text += "\r\n";
    }
    // Only slashes at positions divisible by three are written escaped; the text form has a plain
    // slash in either case.
    json += encoded[i] == '/' && i % 3 == 0 ? std::string("\\/") : std::string(1, encoded[i]);
    text += encoded[i];
  }
  return {json, text};
}

TEST(BackupDecodeTest, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<ExpectedAnswer> data;
  };
  using B = ExpectedAnswer;
  const auto [escapedJson, escapedText] = escapedBase64();
  const std::string longRun(200, 'Q');
  // A member of the wrong kind, or a code that is not an integer in range, leaves its field as it
  // was, and an element that is no object still takes its place as an empty answer. A reply that
  // is not valid JSON to its very end gives no answers, even if complete elements came before the
  // fault, as in the row with trailing garbage.
  const Case cases[] = {
      {"long Base64 with escapes, a fault after a long run",
       reply({element("A", escapedJson), element("B", longRun + "*" + longRun)}),
       {B{escapedText, {0, "OK"}, "A"}, B{longRun + "*" + longRun, {0, "OK"}, "B"}}},
      {"plain",
       reply({element("A", "#cfg"), element("B", "", -1, "down")}),
       {B{"#cfg", {0, "OK"}, "A"}, B{"", {-1, "down"}, "B"}}},
      {"names ignore letter case",
       R"({"RESULT":[{"Data":[{"Response":"x","STATUS":{"Code":3,"mEssage":"m"},"TARGET":"t"}]}]})",
       {B{"x", {3, "m"}, "t"}}},
      {"escapes decoded",
       R"({"result":[{"data":[{"response":"a\nb\u0041\"","target":"A"}]}]})",
       {B{"a\nbA\"", {0, ""}, "A"}}},
      {"wrong kinds skipped",
       R"({"result":[{"data":[{"response":5,"status":{"code":"1","message":2},"target":"A"},)"
       R"({"response":"r","status":{"code":1.5},"target":["x"]},)"
       R"({"status":{"code":18446744073709551615},"target":"C"}]}]})",
       {B{"", {0, ""}, "A"}, B{"r", {0, ""}, ""}, B{"", {0, ""}, "C"}}},
      {"non-object elements become empty records",
       R"({"result":[{"data":[7,null,"s",[1],{"target":"A"}]}]})",
       {B{}, B{}, B{}, B{}, B{"", {0, ""}, "A"}}},
      {"null keeps the value",
       R"({"result":[{"data":[{"target":"A","response":"r","response":null}]}]})",
       {B{"r", {0, ""}, "A"}}},
      {"repeated member replaces",
       R"({"result":[{"data":[{"target":"A","target":"B"}]}]})",
       {B{"", {0, ""}, "B"}}},
      {"only the first result",
       R"({"result":[{"data":[{"target":"A"}]},{"data":[{"target":"B"}]}]})",
       {B{"", {0, ""}, "A"}}},
      {"first result not an object", R"({"result":[5,{"data":[{"target":"B"}]}]})", {}},
      {"data not a list", R"({"result":[{"data":{"target":"A"}}]})", {}},
      {"empty result", R"({"result":[]})", {}},
      {"no result", R"({"error":"x"})", {}},
      {"not an object", R"([{"result":[]}])", {}},
      {"not json", "<html>502</html>", {}},
      {"truncated", R"({"result":[{"data":[{"target":"A")", {}},
      {"trailing garbage", reply({element("A", "#x")}) + "x", {}},
      {"empty body", "", {}},
      {"invalid utf-8 kept",
       "{\"result\":[{\"data\":[{\"response\":\"#\xe9\xff\"}]}]}",
       {B{"#\xe9\xff", {0, ""}, ""}}},
  };
  // One folder serves all rows, which works because each row must leave it empty.
  ScratchDir scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSinkDecodes(scratch.path, c.body, c.data);
  }
}

TEST_F(ProxyTest, SliceAssignsDecodesAndSaves) {
  const std::string config = "config system global\n    set hostname \"B\"\nend\n";
  std::string wrapped = testing_support::base64Encode(config);
  // Puts a line break, as a JSON escape, between two Base64 groups; decoding has to pass over it
  // for B's content to come out unchanged.
  wrapped.insert(8, "\\r\\n");
  http.answer(
      reply({element("B", wrapped), element("A", "#plain A\\n"),
             element("C", "", -1, "tunnel down"), element("Z", "#stray"), element("E", "")}));
  // The reply gives B before A, refuses C, answers E with nothing, leaves out F and adds Z, which
  // was never asked for. D is down and so is not in the request.
  std::vector<AdomDeviceTuple> batch{tuple("A"),         tuple("B"), tuple("C"),
                                     tuple("D", "down"), tuple("E"), tuple("F")};
  settleOneBatch(client, batch, "10.0.0.1", "ORVSN", "orv-host");

  EXPECT_EQ(savedConfigs(), (std::map<std::string, std::string>{
                                {"A", "#plain A\n"},
                                {"B", config},
                            }));
  // An empty answer is no configuration.
  EXPECT_NE(logText.find("Device E (root): configuration not saved: it is empty after decoding"),
            std::string::npos);
  // Once the batch is settled no device still holds its configuration.
  for (const auto& device : batch) EXPECT_EQ(device.Config, nullptr) << device.Devicename;

  // Answers are matched by name, so the changed order is only reported. C and E stand at the same
  // position in batch and reply, 2 and 4, and get no such line.
  EXPECT_NE(logText.find("Parsing ORV response, config order have changed"), std::string::npos);
  EXPECT_NE(logText.find("Found device B at position 0 instead of position 1"), std::string::npos);
  EXPECT_NE(logText.find("Found device A at position 1 instead of position 0"), std::string::npos);
  EXPECT_NE(logText.find("Backup of C failed: tunnel down"), std::string::npos);
  EXPECT_NE(logText.find("ORV added backup for target Z but it does not exist in requested VXR"),
            std::string::npos);
  EXPECT_NE(logText.find("Device D (root) was skipped due to connection state: down"),
            std::string::npos);
  EXPECT_NE(logText.find("Device F (root) config file not retrieved"), std::string::npos);
  // C is reported twice: once with the server's reason and once, like F, as a device left without
  // a configuration.
  EXPECT_NE(logText.find("Device C (root) config file not retrieved"), std::string::npos);

  auto confs = files(".conf");
  auto xmls = files(".xml");
  ASSERT_EQ(confs.size(), 2u);
  ASSERT_EQ(xmls.size(), 2u);
  for (const auto& [name, content] : confs) {
    // Removes the five characters of ".conf"; the metadata file must have the same stem, as that
    // is what ties the pair together.
    std::string stem = name.substr(0, name.size() - 5);
    ASSERT_TRUE(xmls.count(stem + ".xml")) << name;
    // Both saved devices have one-letter names, so the length of "root-A-" plus the 12-digit stamp
    // holds for B as well.
    EXPECT_EQ(stem.size(), std::string("root-A-").size() + 12) << name;
    // The bare name is enough because the fixture made this folder the working directory.
    EXPECT_EQ(fs::status(name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    if (name.starts_with("root-B-")) {
      EXPECT_EQ(content, config);
      const std::string& xml = xmls[stem + ".xml"];
      EXPECT_TRUE(xml.starts_with(R"(<orvane ip="10.0.0.1" sn="ORVSN" hostname="orv-host">)"))
          << xml;
      EXPECT_NE(xml.find(" <name>B</name>\n <adom>root</adom>\n <sn>SN-B</sn>"), std::string::npos);
    }
  }
}

TEST_F(ProxyTest, AnswersBeyondTheBatchAndRepeatsAreMatchedByName) {
  http.answer(reply({element("A", "#first"), element("A", "#second"), element("A", "#third")}));
  std::vector<AdomDeviceTuple> batch{tuple("A")};
  settleOneBatch(client, batch, "ip", "sn", "host");
  EXPECT_EQ(savedConfigs(),
            (std::map<std::string, std::string>{{"A", "#third"}}));  // the later wins
  // The first answer stands where A is expected; the other two, at positions 1 and 2, are each
  // reported.
  EXPECT_EQ(count(logText, "Found device A at position"), 2) << logText;
  EXPECT_EQ(files(".conf").size(), 1u);
}

TEST_F(ProxyTest, Base64FaultSavesNothing) {
  // The star is at index 8, behind two complete groups that decode to "ABCDEF". Even those six
  // good bytes must not be saved as a configuration.
  http.answer(reply({element("A", "QUJDREVG*UJD")}));
  std::vector<AdomDeviceTuple> batch{tuple("A")};
  auto tally = settleOneBatch(client, batch, "ip", "sn", "host");
  EXPECT_NE(logText.find("decoding base64 failed, err :illegal base64 data at input byte 8"),
            std::string::npos)
      << logText;
  EXPECT_NE(logText.find("Device A (root): configuration not saved: its Base64 text is damaged: "
                         "illegal base64 data at input byte 8"),
            std::string::npos)
      << logText;
  EXPECT_TRUE(files(".conf").empty());
  EXPECT_TRUE(files(".xml").empty());
  EXPECT_EQ(tally.failed, 1u);
  ASSERT_EQ(tally.devices.size(), 1u);
  EXPECT_EQ(tally.devices[0].outcome, orvcli::RecordOutcome::Failed);
  // The record keeps the reason alone; the log line puts the device's name and ADOM in front of
  // it.
  EXPECT_EQ(tally.devices[0].reason,
            "its Base64 text is damaged: illegal base64 data at input byte 8");
}

TEST_F(ProxyTest, NameWithSlashWritesNothing) {
  http.answer(reply({element("a/b", "#x")}));
  // With its ADOM and stamp this name would become "root-a/b-" and so on, a path into another
  // folder, so saving is refused and the device counts as failed.
  std::vector<AdomDeviceTuple> batch{tuple("a/b")};
  auto tally = settleOneBatch(client, batch, "ip", "sn", "host");
  EXPECT_TRUE(files(".conf").empty());
  EXPECT_TRUE(files(".xml").empty());
  EXPECT_NE(logText.find("Fail to save backup configuration error: fail to write config to file "
                         "root-a/b-"),
            std::string::npos)
      << logText;
  // No metadata is attempted without its configuration file.
  EXPECT_EQ(logText.find("Fail to save metadata file error"), std::string::npos);
  EXPECT_EQ(tally.failed, 1u);
  EXPECT_EQ(tally.saved, 0u);
  EXPECT_NE(logText.find("path separator"), std::string::npos);
}

TEST_F(ProxyTest, SendFailureLeavesTheBatchWithoutConfigurations) {
  http.failWith("Post \"https://10.0.0.1:443/jsonrpc?\": EOF");
  // The failed request costs A its configuration, while B, which would not have been asked for, is
  // still reported as skipped for its connection state.
  std::vector<AdomDeviceTuple> batch{tuple("A"), tuple("B", "down")};
  settleOneBatch(client, batch, "ip", "sn", "host");
  EXPECT_NE(logText.find("error to backup configuration error: Post "), std::string::npos);
  EXPECT_NE(logText.find("Device A (root) config file not retrieved"), std::string::npos);
  EXPECT_NE(logText.find("Device B (root) was skipped due to connection state: down"),
            std::string::npos);
  EXPECT_TRUE(files(".conf").empty());
}

// Below the change of directory the run is given its folder and its clock:
// runs a minute apart, in a folder that is not the working directory, with
// neither chdir nor sleep.
TEST_F(ProxyTest, RunsInTheGivenFolderAtTheGivenTime) {
  const fs::path folder =
      fs::temp_directory_path() / ("backup_run_test_" + std::to_string(::getpid()));
  // Clears what an interrupted run with the same process id may have left, since the tests below
  // compare the folder's whole content.
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::time_t now = 1735689600;
  // The clock refers to the variable, so each step of 60 seconds made at the end of runAt is seen
  // by the next run.
  const orvcli::BackupClock clock = [&] { return now; };
  auto runAt = [&](orvcli::BackupOptions options) {
    // The run takes three replies in this order: the server's own details, the device list and the
    // backup. A new request between them would need its reply queued at the same place.
    http.answer(
        R"({"result":[{"status":{"code":0,"message":"OK"},"data":{"Serial Number":"ORVSN","Hostname":"orv"}}]})");
    http.answer(
        R"({"result":[{"status":{"code":0,"message":"OK"},"data":[{"name":"FW1","conn_status":"up","sn":"S1"}]}]})");
    http.answer(reply({element("FW1", "#config\\n")}));
    auto tally = orvcli::backupConfigs(client, "root", "", "", folder.string(), clock, 10, options);
    now += 60;
    return tally;
  };
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename());
    return out;
  };
  // The two file names expected for a backup taken at that time, built with the library's own
  // functions so that the local time zone does not matter.
  auto pair = [](std::time_t when) {
    const std::string stamp = orvlib::backupTimestamp(when);
    return std::set<std::string>{orvlib::backupConfigFileName("root", "FW1", stamp),
                                 orvlib::backupMetadataFileName("root", "FW1", stamp)};
  };
  // Kept apart because the variable the clock reads moves on with each run.
  const std::time_t start = now;

  auto first = runAt({});
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->devices.size(), 1u);
  const orvcli::DeviceRecord& outcome = first->devices[0];
  EXPECT_EQ(outcome.outcome, orvcli::RecordOutcome::Saved);
  EXPECT_EQ(outcome.change, orvcli::DeviceRecord::Change::First);
  EXPECT_EQ(outcome.serial, "S1");
  // The digest is that of the decoded content, with a real newline in place of the JSON escape.
  EXPECT_EQ(outcome.sha1, testing_support::sha1Hex("#config\n").value());
  EXPECT_EQ(std::set<std::string>(outcome.files.begin(), outcome.files.end()), pair(start));
  EXPECT_EQ(names(), pair(start));

  // The same content comes a minute later. With onlyChanged the run writes nothing, so the folder
  // still holds just the first pair.
  auto unchanged = runAt({.onlyChanged = true});
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->devices[0].outcome, orvcli::RecordOutcome::Unchanged);
  EXPECT_EQ(names(), pair(start));

  // Without onlyChanged the third run, at start plus 120 seconds, saves a new pair even though the
  // content is the same; keep = 1 then removes the older pair.
  auto kept = runAt({.keep = 1});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(names(), pair(start + 120));
  EXPECT_TRUE(files(".conf").empty());  // nothing in the working directory
  fs::remove_all(folder);
}

// The night the clocks go back the local time 02:30 comes twice, and a
// rerun can fall in the same second: each run keeps its own pair, named
// for the next free second, its metadata holding the true download time,
// and the change line names the pair it compared with.
TEST_F(ProxyTest, TakenStampsNeverReplaceAPair) {
  const char* zone = std::getenv("TZ");
  // The value is copied into a string because setting the variable may make the pointer from
  // getenv invalid.
  const std::string savedZone = zone != nullptr ? zone : "";
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  const fs::path folder =
      fs::temp_directory_path() / ("backup_stamp_test_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // 2024-10-27 02:30:00 summer time, then the same local time an hour later.
  const std::time_t summer = 1729989000;
  // The first two differ by an hour but have the same local time; the third repeats the second
  // exactly.
  const std::time_t times[] = {summer, summer + 3600, summer + 3600};
  std::vector<std::string> stamps;
  for (std::size_t i = 0; i < std::size(times); ++i) {
    const std::time_t when = times[i];
    http.answer(
        R"({"result":[{"status":{"code":0,"message":"OK"},"data":{"Serial Number":"ORVSN","Hostname":"orv"}}]})");
    http.answer(
        R"({"result":[{"status":{"code":0,"message":"OK"},"data":[{"name":"FW1","conn_status":"up","sn":"S1"}]}]})");
    // The run's number is part of the content, so the reads at the end would show a file that a
    // later run had replaced.
    http.answer(reply({element("FW1", "#config " + std::to_string(i) + "\\n")}));
    auto tally = orvcli::backupConfigs(client, "root", "", "", folder.string(),
                                       [when] { return when; }, 10, {});
    ASSERT_TRUE(tally.has_value());
    ASSERT_EQ(tally->devices.at(0).outcome, orvcli::RecordOutcome::Saved);
    const std::string name = tally->devices[0].files.at(0);
    // The last 17 characters are the 12 digits and ".conf", which relies on the configuration
    // being the first file in the record.
    stamps.push_back(name.substr(name.size() - 17, 12));
  }
  // The first run gets 02:30:00 as it is. The second finds that taken and moves to second 01, and
  // the third finds both taken and moves to 02.
  EXPECT_EQ(stamps, (std::vector<std::string>{"102724023000", "102724023001", "102724023002"}));
  EXPECT_NE(logText.find("Device FW1 (root): a backup named 102724023000 exists already, this one "
                         "is named 102724023001"),
            std::string::npos)
      << logText;
  // This line comes from the third run: it compares with the pair of the second, whose name has
  // the moved stamp and not the clock's 02:30:00.
  EXPECT_NE(logText.find("Device FW1 (root): changed since 102724023001"), std::string::npos);
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const auto meta = orvlib::parseBackupMetadata(
        util::readFile((folder / orvlib::backupMetadataFileName("root", "FW1", stamps[i])).string())
            .value());
    ASSERT_TRUE(meta.has_value());
    // The pair named 023001 was taken at summer + 3600, and its metadata must say so. The moved
    // second is only in the name.
    EXPECT_EQ(meta->Downloaded, std::to_string(times[i]));
    EXPECT_EQ(
        util::readFile((folder / orvlib::backupConfigFileName("root", "FW1", stamps[i])).string()),
        "#config " + std::to_string(i) + "\n");
  }
  fs::remove_all(folder);
  // The zone holds for the whole process, so it is put back for the tests that run after this one;
  // tzset makes the change take effect.
  if (savedZone.empty()) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", savedZone.c_str(), 1);
  }
  ::tzset();
}

}  // namespace
