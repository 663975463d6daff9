// The commands of the tool. Each registration function creates the command
// object with its own `meta` record and adds it to the process registry; the
// front end calls them once, in this order, after the log level is set.
#pragma once

namespace orvcli {

void registerGetConfigs();
void registerListDevices();
void registerWorkaroundSDWAN70();

}  // namespace orvcli
