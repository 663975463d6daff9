/*
 * Tests what happens before any configuration is downloaded: devices are matched against name and
 * serial patterns, listed from the server's JSON reply, and cut into batches. The fixture's client
 * gets its replies from a fake HTTP layer, queued before the call that uses them, and much of the
 * behaviour is checked through the captured log text. The batch tests need neither and work on
 * plain values.
 */
#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "orv-cli/backup/backup_driver.hpp"
#include "orv-cli/backup/backup_lanes.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace {

using testing_support::FakeHttp;

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

class SelectionTest : public testing_support::ClientTest {
 protected:
  // The client already holds a session, so a test queues only the reply to its list request.
  void SetUp() override { client.Session = "sess"; }
};

TEST_F(SelectionTest, IsMatchingTable) {
  struct Case {
    const char* name;
    const char* device;
    const char* serial;
    const char* sn;
    bool selected;
    const char* message;
  };
  // A name equal to the pattern matches before any regular expression is tried, which is why
  // "FW[1" selects itself but is an error against "FW1". Expressions are not anchored and respect
  // letter case, so "FW1" also selects "FW10" but not "fw1". Once a serial pattern is given the
  // name pattern has no say: the last row's name fits, yet the device is refused.
  const Case cases[] = {
      {"FW1", "FW1", "S1", "", true, "'FW1' matches: FW1"},
      {"FW10", "FW1", "S1", "", true, "[FW1] regexp matches: FW10"},
      {"BRANCH-FW1", "FW1", "S1", "", true, "[FW1] regexp matches: BRANCH-FW1"},
      {"FW10", "^FW1$", "S1", "", false, "[^FW1$] regexp does not match:  FW10"},
      {"fw1", "FW1", "S1", "", false, "[FW1] regexp does not match:  fw1"},
      {"fw1", "(?i)FW1", "S1", "", true, "[(?i)FW1] regexp matches: fw1"},
      {"", "", "S1", "", true, "'' matches: "},
      {"any", "", "S1", "", true, "[] regexp matches: any"},
      {"FW[1", "FW[1", "S1", "", true, "'FW[1' matches: FW[1"},
      {"FW1", "FW[1", "S1", "", false, "Regex error: "},
      // A serial pattern tests the serial only.
      {"FW1", "", "VX100F01", "VX100F01", true, "'VX100F01' matches: VX100F01"},
      {"FW1", "", "VX100F01", "^VX", true, "[^VX] serial regexp matches: VX100F01"},
      {"VX1", "", "ABC", "VX", false, "[VX] serial regexp does not matches: ABC"},
      {"FW1", "FW1", "ABC", "VX", false, "[VX] serial regexp does not matches: ABC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.device + " / " + c.sn);
    // The log must hold only this row's lines, or a message from an earlier row could satisfy the
    // check below.
    logText.clear();
    EXPECT_EQ(orvcli::isMatching(c.name, c.device, c.serial, c.sn), c.selected);
    EXPECT_NE(logText.find(c.message), std::string::npos) << logText;
  }
}

TEST_F(SelectionTest, InvalidPatternLogsOncePerRun) {
  (void)orvcli::isMatching("FW1", "FW", "", "");  // another pattern before
  // Each call refuses the device, but the error is written only for the first, so a long device
  // list does not fill the log with the same line.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(orvcli::isMatching("FW1", "FW[1", "", ""));
  EXPECT_EQ(count(logText, "Regex error: "), 1) << logText;
}

TEST(BatchTest, Bounds) {
  using Bounds = std::vector<std::pair<std::size_t, std::size_t>>;
  // Bounds are half-open index pairs and the last batch takes what is left: 7 devices by 3 end
  // with {6, 7}.
  EXPECT_EQ(orvcli::batchBounds(7, 3), (Bounds{{0, 3}, {3, 6}, {6, 7}}));
  EXPECT_EQ(orvcli::batchBounds(6, 3), (Bounds{{0, 3}, {3, 6}}));
  EXPECT_EQ(orvcli::batchBounds(2, 10), (Bounds{{0, 2}}));
  // No devices give no batch at all, not one empty batch.
  EXPECT_EQ(orvcli::batchBounds(0, 10), Bounds{});
  EXPECT_EQ(orvcli::batchBounds(3, 1), (Bounds{{0, 1}, {1, 2}, {2, 3}}));
  // The largest size stands for one single batch. Rounding up with (5 + size - 1) / size would
  // wrap around to 3 / size, which is 0 batches.
  EXPECT_EQ(orvcli::batchBounds(5, SIZE_MAX), (Bounds{{0, 5}}));
}

// The selection kept in the run's batches, across ADOMs (one list goes on
// where the last one ended), each device made whole again with what
// selection filled, each batch's storage released on its own.
TEST(BatchTest, DeviceBatchesGoOnAcrossListsAndReleaseOneByOne) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> lists;  // devices per ADOM
    std::vector<std::size_t> batches;
  };
  // With size 3, lists of 2, 2 and 2 give batches of 3 and 3, the first one ending inside the
  // second list. An empty list in the middle changes nothing, and no lists at all give no batches.
  const Case cases[] = {
      {3, {7}, {3, 3, 1}}, {3, {2, 2, 2}, {3, 3}},  {10, {2, 0, 3}, {5}},
      {1, {2}, {1, 1}},    {SIZE_MAX, {4, 1}, {5}}, {4, {}, {}},
  };
  // The number counts over all lists, so each device in a case is distinct. Odd numbers have an
  // empty connection state, and number 1 has a platform text with a NUL byte, which is lost if the
  // text is handled as a C string.
  auto device = [](std::size_t adom, std::size_t n) {
    orvlib::AdomDeviceTuple made;
    made.Adom = "adom" + std::to_string(adom);
    made.Devicename = "FW" + std::to_string(n);
    made.ConnStatus = n % 2 == 0 ? "up" : "";
    made.Meta.Device = made.Devicename;
    made.Meta.Hostname = "host-" + std::to_string(n);
    made.Meta.Ip = "192.0.2." + std::to_string(n);
    made.Meta.Sn = std::string(20, 'S') + std::to_string(n);  // beyond a short string
    made.Meta.Platform = n == 1 ? std::string("VX\0\1", 4) : "VX-100F";
    return made;
  };
  auto same = [](const orvlib::AdomDeviceTuple& a, const orvlib::AdomDeviceTuple& b) {
    return a.Adom == b.Adom && a.Devicename == b.Devicename && a.ConnStatus == b.ConnStatus &&
           a.Config == b.Config && orvlib::toGoValue(a.Meta) == orvlib::toGoValue(b.Meta);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    orvcli::DeviceBatches devices(c.size);
    std::vector<orvlib::AdomDeviceTuple> pushed;
    for (std::size_t adom = 0; adom < c.lists.size(); ++adom) {
      for (std::size_t i = 0; i < c.lists[adom]; ++i) {
        pushed.push_back(device(adom, pushed.size()));
        devices.push(pushed.back());
      }
    }
    EXPECT_EQ(devices.count(), pushed.size());
    ASSERT_EQ(devices.batches(), c.batches.size());
    // Runs on over all batches, because end(k) is a position in the whole selection: batches of 3,
    // 3 and 1 end at 3, 6 and 7.
    std::size_t next = 0;
    for (std::size_t k = 0; k < devices.batches(); ++k) {
      EXPECT_EQ(devices.end(k), next + c.batches[k]);
      ASSERT_EQ(devices.batch(k).size(), c.batches[k]);
      for (const auto& made : devices.batch(k)) EXPECT_TRUE(same(made, pushed[next++]));
    }
    if (devices.batches() > 1) {
      // A change made through one call is seen by the next, so a batch is not rebuilt from the
      // stored texts each time it is asked for.
      devices.batch(1)[0].ConnStatus = "changed";  // the same devices until released
      EXPECT_EQ(devices.batch(1)[0].ConnStatus, "changed");
      devices.release(0);
      EXPECT_TRUE(devices.batch(0).empty());
      EXPECT_EQ(devices.batch(1).size(), c.batches[1]);
    }
  }
}

TEST_F(SelectionTest, ListSelectsAndFillsMetadata) {
  http.answer(R"({"result":[{"status":{"code":0,"message":"OK"},"data":[
      {"name":"A","hostname":"a-host","ip":"192.0.2.1","sn":"SA","platform_str":"VX-1","conn_status":"up"},
      {"name":"B","hostname":"b","ip":"192.0.2.2","sn":"SB","platform_str":"VX-2","conn_status":"down"},
      {"name":"C","sn":"SC"}]}]})");
  // The pattern leaves out C, whose record also lacks most members.
  auto list = orvcli::listForRun(client, "root", "^[AB]$", "").devices;
  ASSERT_TRUE(list.has_value()) << list.error().text;
  ASSERT_EQ(list->size(), 2u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.Adom, "root");
  EXPECT_EQ(a.Devicename, "A");
  EXPECT_EQ(a.ConnStatus, "up");
  // Listing fills only what the device record offers; the configuration and the server's own
  // fields are still empty at this point.
  EXPECT_EQ(a.Config, nullptr);
  EXPECT_EQ(a.Meta.Device, "A");
  EXPECT_EQ(a.Meta.Hostname, "a-host");
  EXPECT_EQ(a.Meta.Ip, "192.0.2.1");
  EXPECT_EQ(a.Meta.Sn, "SA");
  EXPECT_EQ(a.Meta.Platform, "VX-1");
  EXPECT_EQ(a.Meta.Adom, "");
  EXPECT_EQ(a.Meta.OrvIp, "");
  EXPECT_EQ((*list)[1].ConnStatus, "down");
  EXPECT_NE(logText.find("List of found devices to backup: [A(root) B(root)]"), std::string::npos)
      << logText;
}

TEST_F(SelectionTest, MalformedRecordsArePassedOver) {
  // The first three elements are skipped: a number, an object without a name, and a name that is
  // not a text. D stays, since a wrong kind in another member only leaves that field empty.
  http.answer(R"({"result":[{"data":[
      42, {"hostname":"noname"}, {"name":7}, {"name":"D","ip":5,"sn":null}]}]})");
  auto list = orvcli::listForRun(client, "root", "", "").devices;
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Devicename, "D");
  EXPECT_EQ((*list)[0].Meta.Ip, "");
  EXPECT_EQ((*list)[0].ConnStatus, "");
  EXPECT_EQ(count(logText, "skipped"), 3) << logText;
}

TEST_F(SelectionTest, ListOutcomes) {
  struct Case {
    const char* body;
    bool ok;
    const char* message;
  };
  // An empty list is a success with a log line. Replies of the wrong shape are errors, and an
  // empty message in a row means the general text with the ADOM's name is expected.
  const Case cases[] = {
      {R"({"result":[{"data":[]}]})", true, "No device found in: root"},
      // A refusal says the server's reason.
      {R"({"result":[{"status":{"code":-3,"message":"Object does not exist"}}]})", false,
       "error status -3 : Object does not exist"},
      {R"({"result":[{"data":null}]})", false, ""},
      {R"({"result":[{"data":{"name":"A"}}]})", false, ""},
      {R"({"result":[]})", false, ""},
      {R"({"result":[7]})", false, ""},
      {R"({"result":{}})", false, ""},
      {"<html>not json</html>", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    logText.clear();
    http.answer(c.body);
    auto list = orvcli::listForRun(client, "root", "", "").devices;
    EXPECT_EQ(list.has_value(), c.ok);
    if (list) {
      EXPECT_TRUE(list->empty());
      EXPECT_NE(logText.find(c.message), std::string::npos) << logText;
    } else {
      // A refusal passes on the server's code and message in place of the general text.
      EXPECT_EQ(list.error().text,
                *c.message ? c.message : "retrieving devices in adom 'root' failed");
    }
  }
}

TEST_F(SelectionTest, FailedRequestIsReturned) {
  http.failWith("Post \"https://10.0.0.1:443/jsonrpc?\": connection refused");
  auto list = orvcli::listForRun(client, "root", "", "").devices;
  ASSERT_FALSE(list.has_value());
  // Only the start is compared: each layer puts its own words in front of the transport's error,
  // which follows.
  EXPECT_TRUE(list.error().text.starts_with(
      "List device error : impossible to send request: send failed: "))
      << list.error().text;
}

}  // namespace
