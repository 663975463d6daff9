// Hands a decoded call to the first route that takes it, after the session
// check; the server's own answers for calls no route takes.
#pragma once

#include "envelope.hpp"
#include "sim.hpp"

namespace sim {

// The answer to one JSON-RPC request; the caller holds the state mutex.
// A body that is not a JSON object answers -9 "Invalid JSON request".
Answer dispatch(const Router& router, State& state, const Envelope& envelope);

}  // namespace sim
