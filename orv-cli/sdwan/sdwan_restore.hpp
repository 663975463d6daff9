// The restore half of workaroundSDWAN70: reads an SD-WAN document and writes
// its templates, with their per-device variables, members and assignments,
// into the server the client is connected to.
#pragma once

#include <string>

#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"

namespace orvcli {

// Restores the templates of the document `filename` whose ADOM is `adom`
// (every ADOM when empty) and whose name is `templateName` (every template
// when empty). In workspace mode each selected ADOM is locked per template,
// committed after creation and after filling, and every lock taken is undone
// (most recent first) on every return. With `dryRun` nothing is written to
// the server: the variables that would be declared are counted and the total
// logged at INFO. `noDefaultMeta` and `noIpv6` exclude each other.
// With `planFile`, the plan of the selected templates is written there
// before the first change (see sdwan_migration.hpp).
// Returns the first error; what was written before it stays on the server.
// After a stop request the locks are released as well and the outcome is
// Interrupted, whatever the step cut short reported.
// Before anything else is sent, the server's status is read: a server below
// 7.0 gets nothing written (see checkRestoreTarget). A commit or unlock that
// fails is logged at ERROR (the ADOM, the server's code and message); a
// failed commit ends the templates there, the remaining unlocks are still
// sent, and the outcome is Failed (already logged).
enum class RestoreEnd { Completed, Interrupted, Failed };
util::Result<RestoreEnd> restoreSdWAN(orvlib::OrvaneClient& client, const std::string& adom,
                                      const std::string& filename, const std::string& templateName,
                                      bool noDefaultMeta, bool noIpv6, bool dryRun,
                                      const std::string& planFile = "");

// Reads the server's status. Returns true when the server can take a
// restore (version 7.0 or later); below that it logs one ERROR naming the
// server's version and the one needed and returns false. A status that
// cannot be read is an error ("cannot retrieve ORV informations : %s").
util::Result<bool> checkRestoreTarget(orvlib::OrvaneClient& client);

}  // namespace orvcli
