// The run report (-report FILE): one JSON document per run, written whole at
// its end, also after a failure or an interrupt, for keeping with a change
// ticket or feeding a monitoring system. The same shape serves getConfigs and
// workaroundSDWAN70 -verify:
//
//   {"command": "getConfigs", "version": "p2.2",
//    "server": {"address": "host:port", "serial": "...", "hostname": "..."},
//    "start": "2026-01-31T02:00:00Z", "end": "...",   (RFC 3339, UTC)
//    "status": 0, "interrupted": false, "error": null,
//    "summary": {...counts...}, "records": [{"kind": "device", ...}, ...]}
//
// Member names are fixed; objects are written with their members in
// alphabetical order, compact, with one line break at the end. Invalid UTF-8
// in a text is written as U+FFFD.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "orv-cli/backup/run_outcome.hpp"
#include "orvanelib/transport/client.hpp"
#include "orvanelib/sdwan/sdwan_verify.hpp"
#include "util/error.hpp"

namespace orvcli {

struct RunReport {
  std::string command;
  RunServer server;
  RunClock::time_point start;
  RunClock::time_point end;
  int status = 0;
  bool interrupted = false;
  std::string error;  // empty: null
  boost::json::object summary;
  boost::json::array records;
  boost::json::object extra;  // further top-level members ("git")
};

// The server as a report names it: its host:port, and the serial number and
// host name of its status ("get" "/sys/status"); what cannot be read stays
// empty (null in the report).
RunServer identifyServer(orvlib::OrvaneClient& client);

// "2026-01-31T02:00:00Z".
std::string rfc3339(RunClock::time_point when);

// The document's text.
std::string renderRunReport(const RunReport& report);

// getConfigs: summary {"devices", "saved", "unchanged", "failed",
// "not-connected"}; one record per device considered: {"kind": "device",
// "adom", "name", "serial", "outcome", "reason" (text or null), "sha1" (text
// or null), "files" (absolute paths written)}. The summary counts these
// records: unlike the log's summary line (saved: configurations written;
// unchanged: equal to the last backup, written or not), "saved" is a new or
// changed configuration stored wherever the run was asked to store it and
// "unchanged" one equal to the last backup.
RunReport backupReport(const RunRecord& run);

// workaroundSDWAN70 -verify: summary {"templates", "matching", "differing",
// "differences"}; one record per template verified: {"kind": "template",
// "adom", "name", "outcome": "matches" or "differs", "differences": count},
// then one per difference: {"kind": "difference", "adom", "template", "text"}.
RunReport verifyReport(const orvlib::SDWANVerifyReport& verified);

// Writes `text` to the file `target` (temporary file in its folder, then
// rename; mode 0644 less the umask), or to `out` when `target` is "-".
// Fails with "cannot write the report %s: %s".
util::Result<void> writeRunReport(const std::string& target, std::string_view text,
                                  std::ostream& out);

}  // namespace orvcli
