// The commands of the tool, as one constant table (name, one-line help, long
// help, how to make the object).
#pragma once

#include "orv-cli/command_base.hpp"
#include "orv-cli/registry.hpp"

namespace orvcli {

// A registry of the program's commands in their fixed order: getConfigs,
// listDevices, workaroundSDWAN70. For each, logs "<name>: registering myself"
// at TRACE, makes the object with `context`, stores its record in the
// object's `meta` and registers it. Called once the log level is set.
CommandRegistry registerCommands(const CommandContext& context);

}  // namespace orvcli
