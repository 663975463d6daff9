// The accepted sockets behind handlers. cpp-httplib does not hand them to
// handlers, so they are found by their local port and the client's port
// (/proc/self/fd with getsockname/getpeername).
#pragma once

#include <optional>

#include "stop_signal.hpp"

namespace sim {

// Shuts down the accepted connections on `serverPort` (only the one from
// `remotePort` when given): the client sees the connection end, and what the
// server still writes to it fails quietly (SIGPIPE is ignored).
void dropConnections(int serverPort, std::optional<int> remotePort);

// Holds the connection from `remotePort` open and silent until the client
// goes away or the server stops, then shuts it down.
void holdConnection(int serverPort, int remotePort, StopSignal& stop);

}  // namespace sim
