/*
 * Checks how commands are registered, found by name and listed, using both the returned pointers
 * and the exact log lines. Apart from the last, the tests build their own registry, and the
 * commands they add do nothing, so only object identity matters. A log capture collects what is
 * logged while it lives, which is why its position relative to registration counts. The last test
 * works on the shared registry and therefore measures from the number of records it finds at the
 * start.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "log_capture.hpp"
#include "orv-cli/commands.hpp"
#include "orv-cli/registry.hpp"
#include "orvanelib/liblog.hpp"

namespace orvcli {
namespace {

class FakeCommand final : public commandInterface {
 public:
  void parseParameters(const std::vector<std::string>&) override {}
  void init(orvlib::OrvaneClient&, orvlib::Auth&) override {}
  void Do() override {}
};

// The three commands' names, in registration order, with fake objects.
struct ThreeCommands {
  commandRegistry registry;
  // Borrowed pointers in registration order; the registry owns the objects, so these are valid
  // only while it lives.
  std::vector<commandInterface*> objects;
  ThreeCommands() {
    for (const char* name : {"getConfigs", "listDevices", "workaroundSDWAN70"}) {
      auto command = std::make_unique<FakeCommand>();
      // The address must be taken before ownership moves into the registry.
      objects.push_back(command.get());
      registry.add(name, std::string("about ") + name, "", std::move(command));
    }
  }
};

TEST(RegistryTest, RegisteringLogsTheName) {
  CapturedLog log;
  commandRegistry registry;
  registry.add("x", "one line", "long text", std::make_unique<FakeCommand>());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Registering command \"x\""});
  ASSERT_EQ(registry.records().size(), 1u);
  EXPECT_EQ(registry.records()[0].Short, "one line");
  EXPECT_EQ(registry.records()[0].Long, "long text");
}

// The search follows registration order and stops at the first exact match. The first name
// therefore logs two lines and the third four, while a name that differs only in case is compared
// with all three commands and logs five.
TEST(RegistryTest, LookupTracesEveryComparison) {
  struct Case {
    std::string wanted;
    int found;  // index in registration order, -1 for none
    std::vector<std::string> trace;
  };
  const Case cases[] = {
      {"getConfigs", 0, {"Looking for command \"getConfigs\"", "Found command \"getConfigs\""}},
      {"workaroundSDWAN70",
       2,
       {"Looking for command \"workaroundSDWAN70\"", "Found different command \"getConfigs\"",
        "Found different command \"listDevices\"", "Found command \"workaroundSDWAN70\""}},
      {"listdevices",
       -1,
       {"Looking for command \"listdevices\"", "Found different command \"getConfigs\"",
        "Found different command \"listDevices\"", "Found different command \"workaroundSDWAN70\"",
        "Command \"listdevices\" unknown"}},
      {"ListDevices",
       -1,
       {"Looking for command \"ListDevices\"", "Found different command \"getConfigs\"",
        "Found different command \"listDevices\"", "Found different command \"workaroundSDWAN70\"",
        "Command \"ListDevices\" unknown"}},
  };
  // Filled before any capture exists, so registration messages stay out of the expected traces.
  ThreeCommands three;
  for (const auto& c : cases) {
    // A new capture for each case starts with empty text.
    CapturedLog log;
    commandInterface* got = three.registry.find(c.wanted);
    EXPECT_EQ(got, c.found < 0 ? nullptr : three.objects[static_cast<std::size_t>(c.found)])
        << c.wanted;
    EXPECT_EQ(log.messages(), c.trace) << c.wanted;
  }
}

// Registering a name again does not replace the earlier command for lookups.
TEST(RegistryTest, FirstOfEqualNamesWins) {
  commandRegistry registry;
  auto first = std::make_unique<FakeCommand>();
  commandInterface* expected = first.get();
  registry.add("twice", "", "", std::move(first));
  registry.add("twice", "", "", std::make_unique<FakeCommand>());
  EXPECT_EQ(registry.find("twice"), expected);
}

// Thirty is a minimum width, not a maximum: 30 letters get no padding, 31 are printed in full and
// push the colon right, and an empty name becomes 30 spaces.
TEST(RegistryTest, CommandListPadsNamesToThirtyColumns) {
  commandRegistry registry;
  registry.add(std::string(30, 'a'), "exactly thirty", "", std::make_unique<FakeCommand>());
  registry.add(std::string(31, 'b'), "longer", "", std::make_unique<FakeCommand>());
  registry.add("", "nameless", "", std::make_unique<FakeCommand>());
  std::ostringstream out;
  registry.help(out);
  EXPECT_EQ(out.str(), "Following commands are available:\n- " + std::string(30, 'a') +
                           ": exactly thirty\n- " + std::string(31, 'b') + ": longer\n- " +
                           std::string(30, ' ') + ": nameless\n");
}

TEST(RegistryTest, EmptyCommandListIsTheHeadingOnly) {
  commandRegistry registry;
  std::ostringstream out;
  registry.help(out);
  EXPECT_EQ(out.str(), "Following commands are available:\n");
}

// The program's own three commands, registered as the front end does.
TEST(RegistryTest, ProgramCommandsRegisterInOrder) {
  // Offsets from this count keep the test valid if something registered commands in this process
  // before.
  const std::size_t before = registry().records().size();
  CapturedLog log;
  registerGetConfigs();
  registerListDevices();
  registerWorkaroundSDWAN70();
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "getConfigs: registering myself", "Registering command \"getConfigs\"",
          "listDevices: registering myself", "Registering command \"listDevices\"",
          "workaroundSDWAN70: registering myself", "Registering command \"workaroundSDWAN70\""}));
  const auto& records = registry().records();
  ASSERT_EQ(records.size(), before + 3);
  EXPECT_EQ(records[before].Long,
            "Retrieve config files from Vexors via Orvane.\n\nTunnel between Vexor and Orvane "
            "must be up for this to work.");
  EXPECT_EQ(records[before + 1].Long,
            "List devices managed by Orvane (with possible Excel export).");
  EXPECT_EQ(records[before + 2].Long,
            "Generate an XML file containing the SD-WAN configuration from Orvane 6.4.x or "
            "restore an XML file to Orvane 7.0.x");
  // Holds only when no earlier record has the same name, since lookup returns the first match.
  for (std::size_t i = before; i < records.size(); ++i) {
    EXPECT_NE(records[i].command, nullptr);
    EXPECT_EQ(getCommand(records[i].name), records[i].command);
  }

  std::ostringstream out;
  helpCommands(out);
  // Padding fills each name to 30 columns: 10 + 20, 11 + 19 and 17 + 13.
  const std::string tail =
      "- getConfigs" + std::string(20, ' ') +
      ": Retrieve config files from Vexors reachable by Orvane\n"
      "- listDevices" +
      std::string(19, ' ') +
      ": List devices managed by Orvane (with possible Excel export)\n"
      "- workaroundSDWAN70" +
      std::string(13, ' ') +
      ": Save SD-WAN configuration to a file from ORV 6.4 or restore a file to ORV 7.0\n";
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("Following commands are available:\n")) << text;
  EXPECT_TRUE(text.ends_with(tail)) << text;
  // Earlier records would add lines between heading and tail, so the full text can be compared
  // only from an empty start.
  if (before == 0) {
    EXPECT_EQ(text, "Following commands are available:\n" + tail);
  }
}

}  // namespace
}  // namespace orvcli
