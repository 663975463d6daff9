// ADOM workspace locking. A server in workspace mode wants an ADOM locked
// before it is changed, its changes committed, and the lock released by an
// unlock. Both operations send one "exec" to
// "/dvmdb/adom/<adom>/workspace/<action>/".
#pragma once

#include <string>

#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"

namespace orvlib {

// Probes with an unlock of `adom`. Returns false when the server's status
// message contains "invalid" (workspace mode off); true for every other
// answer. A failed exchange, an undecodable answer or one without any result
// element is logged at ERROR ("isWorkspaceMode cannot state, returning
// false: %s") and reads as false. Never fails.
bool isWorkspaceMode(OrvaneClient& client, const std::string& adom);

// Locks, unlocks or commits `adom`. The operation is accepted when "lock",
// "unlock" or "commit" occurs anywhere in it; anything else fails with
// "wrong operation: %s" and sends nothing. Other errors: "cannot send %s
// request: %s", "cannot unmarshal %s response: %s", "cannot %s adom %s: %s"
// (the server's message, or a note that the answer held no result; a
// refusal keeps the server's code in the error). Logs nothing.
util::Result<void> adomLocker(OrvaneClient& client, const std::string& adom,
                              const std::string& operation);

}  // namespace orvlib
