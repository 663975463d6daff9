// The simulator's own endpoints under /_sim/, for tests: the live state, the
// configuration a backup should store, and changes to the fleet while the
// server runs.
#pragma once

#include <httplib.h>

#include "faults.hpp"
#include "sim.hpp"

namespace sim {

// Puts `fleet` in place: the fault table is compiled anew and the cached
// answers are dropped. The caller holds the state mutex.
void installFleet(State& state, FaultTable& faults, boost::json::object fleet);

void registerControlEndpoints(httplib::Server& server, State& state, FaultTable& faults);

}  // namespace sim
