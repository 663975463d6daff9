// Writes answers and carries out faults on cpp-httplib responses: whole
// bodies, streamed bodies (with Content-Length when known, else chunked),
// and the fault actions that work on the connection itself.
#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "faults.hpp"
#include "sim.hpp"
#include "stop_signal.hpp"

namespace sim {

// The exchange an answer goes to.
struct Exchange {
  httplib::Response& response;
  int serverPort;
  int remotePort;
  StopSignal& stop;
};

// Waits before answering. When the server stops meanwhile, the connection is
// dropped without an answer and the result is false.
bool pause(Exchange& exchange, std::chrono::milliseconds duration);

void sendAnswer(Exchange& exchange, Answer answer);

// Carries out `fault` for the call to `url`. `routeAnswer` is the call's own
// answer when the route ran (an "apply" fault, or a drip without its own
// reply).
void sendFault(Exchange& exchange, const Fault& fault, std::string_view url,
               std::optional<Answer> routeAnswer);

}  // namespace sim
