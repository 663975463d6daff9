// The HTTPS front of the simulator: decodes requests, logs them, applies the
// fault table, checks sessions and dispatches to the routes of sim.hpp.
#pragma once

#include <string>

namespace sim {

struct ServerOptions {
  std::string fleetFile;
  std::string certFile;
  std::string keyFile;
  std::string requestsLog;  // empty: no log
  int port = 0;             // 0: any free port
};

// Serves until SIGTERM or SIGINT. Prints the bound port and a line break on
// stdout once it accepts connections. Returns the process exit status; setup
// failures are reported on stderr with status 1.
int runServer(const ServerOptions& options);

}  // namespace sim
