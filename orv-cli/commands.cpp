#include "orv-cli/commands.hpp"

#include <memory>

#include "orv-cli/backup/cmd_get_configs.hpp"
#include "orv-cli/inventory/cmd_list_devices.hpp"
#include "orv-cli/sdwan/cmd_workaround_sdwan70.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvcli {

namespace {

struct CommandDefinition {
  const char* name;
  const char* shortHelp;
  const char* longHelp;
  // A plain function pointer, so that the table can be constexpr; the template below supplies one
  // such function for each command class.
  std::unique_ptr<CommandBase> (*make)(const CommandContext&);
};

template <class Command>
std::unique_ptr<CommandBase> make(const CommandContext& context) {
  return std::make_unique<Command>(context);
}

constexpr CommandDefinition kCommands[] = {
    {"getConfigs", "Retrieve config files from Vexors reachable by Orvane",
     "Retrieve config files from Vexors via Orvane.\n\nTunnel between Vexor and Orvane must be "
     "up for this to work.",
     &make<CommandGetConfigs>},
    {"listDevices", "List devices managed by Orvane (with possible Excel export)",
     "List devices managed by Orvane (with possible Excel export).", &make<CommandListDevices>},
    {"workaroundSDWAN70",
     "Save SD-WAN configuration to a file from ORV 6.4 or restore a file to ORV 7.0",
     "Generate an XML file containing the SD-WAN configuration from Orvane 6.4.x or restore an "
     "XML file to Orvane 7.0.x",
     &make<CommandWorkaroundSDWAN70>},
};

}  // namespace

CommandRegistry registerCommands(const CommandContext& context) {
  CommandRegistry registry;
  for (const CommandDefinition& definition : kCommands) {
    orvlib::log().trace("%s: registering myself", definition.name);
    std::unique_ptr<CommandBase> command = definition.make(context);
    command->meta =
        CommandInfo{definition.name, definition.shortHelp, definition.longHelp, command.get()};
    registerCommand(registry, definition.name, definition.shortHelp, definition.longHelp,
                    std::move(command));
  }
  return registry;
}

}  // namespace orvcli
