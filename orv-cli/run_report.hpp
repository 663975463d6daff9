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
// Each command builds its own records (backup_report, verify_report) and
// hands them here. Member names are fixed; objects are written with their members in
// alphabetical order, compact, with one line break at the end. Invalid UTF-8
// in a text is written as U+FFFD.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "orvanelib/archive/run_record.hpp"
#include "orvanelib/transport/client.hpp"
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

// The document's text in two parts around its records, for a report whose
// records are written one at a time rather than held (`report.records` is
// not read): head + each record's util::goJsonEncode text, separated by ","
// + tail is renderRunReport's text.
struct ReportFrame {
  std::string head;
  std::string tail;
};
ReportFrame renderReportFrame(const RunReport& report);

// A text member of the document: null when empty.
boost::json::value textOrNull(const std::string& text);

// Writes `text` to the file `target` (temporary file in its folder, then
// rename; mode 0644 less the umask), or to `out` when `target` is "-".
// Fails with "cannot write the report %s: %s".
util::Result<void> writeRunReport(const std::string& target, std::string_view text,
                                  std::ostream& out);

// writeRunReport for a text made piece by piece: `pieces` calls its argument
// with each piece, in order. Only a bounded part of the text is held.
using ReportPieces = std::function<void(const std::function<void(std::string_view)>&)>;
util::Result<void> writeRunReportPieces(const std::string& target, const ReportPieces& pieces,
                                        std::ostream& out);

}  // namespace orvcli
