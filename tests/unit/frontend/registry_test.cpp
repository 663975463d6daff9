#include "orv-cli/registry.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "log_capture.hpp"
#include "orv-cli/commands.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvcli {
namespace {

// Does nothing and holds no state, so the registry tests can tell two commands apart only by the
// address of the object.
class FakeCommand final : public CommandInterface {
 public:
  std::optional<int> parseParameters(const std::vector<std::string>&) override {
    return std::nullopt;
  }
  void init(orvlib::OrvaneClient&) override {}
  int execute() override { return 0; }
};

// The three commands' names, in registration order, with fake objects.
struct ThreeCommands {
  // Owns the fakes. The raw pointers in objects stay good only as long as this registry lives,
  // which is why both sit in one struct.
  CommandRegistry registry;
  std::vector<CommandInterface*> objects;
  ThreeCommands() {
    for (const char* name : {"getConfigs", "listDevices", "workaroundSDWAN70"}) {
      auto command = std::make_unique<FakeCommand>();
      // The address has to be taken before the move below, which leaves command empty.
      objects.push_back(command.get());
      registry.add(name, std::string("about ") + name, "", std::move(command));
    }
  }
};

TEST(RegistryTest, RegisteringLogsTheName) {
  CapturedLog log;
  CommandRegistry registry;
  registry.add("x", "one line", "long text", std::make_unique<FakeCommand>());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Registering command \"x\""});
  // Stops the test here if nothing was stored, since the next lines index the first record.
  ASSERT_EQ(registry.records().size(), 1u);
  EXPECT_EQ(registry.records()[0].shortHelp, "one line");
  EXPECT_EQ(registry.records()[0].longHelp, "long text");
}

// Lookup walks the commands in registration order and logs each comparison. A hit at index i
// therefore gives i + 2 messages: the opening line, i mismatches and the hit. A miss among three
// gives five, ending with the "unknown" line.
TEST(RegistryTest, LookupTracesEveryComparison) {
  struct Case {
    std::string wanted;
    int found;  // index in registration order, -1 for none
    std::vector<std::string> trace;
  };
  // The last two names differ from "listDevices" in the case of one letter each and must both
  // miss, so names are compared exactly.
  const Case cases[] = {
      {"getConfigs", 0, {"Looking for command \"getConfigs\"", "Found command \"getConfigs\""}},
      {"listDevices",
       1,
       {"Looking for command \"listDevices\"", "Found different command \"getConfigs\"",
        "Found command \"listDevices\""}},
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
  // Built before the first capture, so that the registration messages stay out of the traces
  // compared below.
  ThreeCommands three;
  for (const auto& c : cases) {
    // A new capture for each case, because the whole message list is compared and leftovers of the
    // previous lookup would break it.
    CapturedLog log;
    CommandInterface* got = three.registry.find(c.wanted);
    // The test for -1 must come before the cast, which would turn it into a huge index.
    EXPECT_EQ(got, c.found < 0 ? nullptr : three.objects[static_cast<std::size_t>(c.found)])
        << c.wanted;
    EXPECT_EQ(log.messages(), c.trace) << c.wanted;
  }
}

// A second registration under a taken name does not replace the first: find stops at the first
// match, so the later object is not reached by name.
TEST(RegistryTest, FirstOfEqualNamesWins) {
  CommandRegistry registry;
  auto first = std::make_unique<FakeCommand>();
  CommandInterface* expected = first.get();
  registry.add("twice", "", "", std::move(first));
  registry.add("twice", "", "", std::make_unique<FakeCommand>());
  EXPECT_EQ(registry.find("twice"), expected);
}

// Names are padded with blanks on the right to 30 columns and never cut: 30 letters get no blank,
// 31 push the colon one column further, and the empty name becomes 30 blanks.
TEST(RegistryTest, CommandListPadsNamesToThirtyColumns) {
  CommandRegistry registry;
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
  CommandRegistry registry;
  std::ostringstream out;
  registry.help(out);
  EXPECT_EQ(out.str(), "Following commands are available:\n");
}

// The program's own three commands, registered as the front end does.
TEST(RegistryTest, ProgramCommandsRegisterInOrder) {
  // Both streams are declared before the registry, so they are still there for as long as its
  // commands may write to them.
  std::ostringstream out;
  std::ostringstream err;
  CapturedLog log;
  const CommandRegistry registry = registerCommands(CommandContext{"", out, err});
  // Each command logs its own line before the registry logs the name, so three commands give six
  // messages in pairs.
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "getConfigs: registering myself", "Registering command \"getConfigs\"",
          "listDevices: registering myself", "Registering command \"listDevices\"",
          "workaroundSDWAN70: registering myself", "Registering command \"workaroundSDWAN70\""}));
  const auto& records = registry.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].longHelp,
            "Retrieve config files from Vexors via Orvane.\n\nTunnel between Vexor and Orvane "
            "must be up for this to work.");
  EXPECT_EQ(records[1].longHelp, "List devices managed by Orvane (with possible Excel export).");
  EXPECT_EQ(records[2].longHelp,
            "Generate an XML file containing the SD-WAN configuration from Orvane 6.4.x or "
            "restore an XML file to Orvane 7.0.x");
  for (const CommandInfo& record : records) {
    // Has to hold before the pointer is dereferenced for the cast below; that cast is to a
    // reference and throws if the object is not a CommandBase.
    ASSERT_NE(record.command, nullptr);
    EXPECT_EQ(getCommand(registry, record.name), record.command);
    // The object keeps the same record as the registry.
    const auto& meta = dynamic_cast<const CommandBase&>(*record.command).meta;
    // Comparing the command pointers as well proves that the object's own record points back to
    // the object itself.
    EXPECT_EQ(std::tie(meta.name, meta.shortHelp, meta.longHelp, meta.command),
              std::tie(record.name, record.shortHelp, record.longHelp, record.command));
  }

  std::ostringstream list;
  helpCommands(registry, list);
  // The blanks fill each name to 30 columns: 10 + 20, 11 + 19 and 17 + 13.
  EXPECT_EQ(list.str(),
            "Following commands are available:\n"
            "- getConfigs" +
                std::string(20, ' ') +
                ": Retrieve config files from Vexors reachable by Orvane\n"
                "- listDevices" +
                std::string(19, ' ') +
                ": List devices managed by Orvane (with possible Excel export)\n"
                "- workaroundSDWAN70" +
                std::string(13, ' ') +
                ": Save SD-WAN configuration to a file from ORV 6.4 or restore a file to ORV "
                "7.0\n");
}

// A command writes its usage text to the error stream it was given.
TEST(RegistryTest, CommandsWriteUsageToTheirOwnErrorStream) {
  struct Case {
    std::string command;
    int status;
  };
  // Asking for help is not the same status everywhere: two commands stop with 0, workaroundSDWAN70
  // with 1.
  const Case cases[] = {{"getConfigs", 0}, {"listDevices", 0}, {"workaroundSDWAN70", 1}};
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    const CommandRegistry registry = registerCommands(CommandContext{"", out, err});
    CommandInterface* command = getCommand(registry, c.command);
    ASSERT_NE(command, nullptr);
    // The result is an optional, so an empty one, meaning that the run goes on, would not equal
    // the status.
    EXPECT_EQ(command->parseParameters({"-h"}), c.status) << c.command;
    EXPECT_TRUE(err.str().find("\n\nUsage of " + c.command + ":\n") != std::string::npos)
        << err.str();
    EXPECT_EQ(out.str(), "") << c.command;
  }
}

// A command line is run, or stopped with its status; nothing ends the process.
TEST(RegistryTest, CommandLinesThatStopTheRunGiveTheirStatus) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"getConfigs", {}, std::nullopt},
      {"getConfigs", {"-zzz"}, 2},
      {"getConfigs", {"-parallel", "0"}, 2},
      {"getConfigs", {"-device", "a", "-sn", "b"}, 1},
      {"listDevices", {"-format", "csv"}, std::nullopt},
      {"listDevices", {"-format", "xml"}, 2},
      {"listDevices", {"-parallel", "0"}, 2},
      {"workaroundSDWAN70", {"-file", "f.xml", "-collect"}, std::nullopt},
      {"workaroundSDWAN70", {"-zzz"}, 1},
      {"workaroundSDWAN70", {"-collect"}, 1},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    const CommandRegistry registry = registerCommands(CommandContext{"", out, err});
    CommandInterface* command = getCommand(registry, c.command);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->parseParameters(c.args), c.status) << c.command << " " << c.args.size();
    EXPECT_EQ(err.str().empty(), !c.status.has_value()) << c.command << ": " << err.str();
  }
}

}  // namespace
}  // namespace orvcli
