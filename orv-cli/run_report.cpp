/*
 * Builds the JSON document of a run and delivers it to a file or a stream. Both renderers start
 * from documentWithoutRecords: renderRunReport adds the records and encodes everything at once,
 * while renderReportFrame cuts the same text in two around an empty records array. The two writers
 * match them, one taking a finished text, the other a producer that hands over pieces. A file
 * target is replaced only by the final rename, so a failed write leaves an earlier report in
 * place.
 */
#include "orv-cli/run_report.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ostream>
#include <utility>
#include <vector>

#include "orvanelib/inventory/queries.hpp"
#include "util/file.hpp"
#include "util/gojson.hpp"

// The build passes the version text the binary prints (the front end's).
#ifndef ZUVEDUR_VERSION_TEXT
#error "ZUVEDUR_VERSION_TEXT is not defined"
#endif

namespace orvcli {

namespace json = boost::json;

json::value textOrNull(const std::string& text) {
  return text.empty() ? json::value(nullptr) : json::value(text);
}

RunServer identifyServer(orvlib::OrvaneClient& client) {
  RunServer server;
  server.target = client.Config.FwTarget;
  auto info = orvlib::GetInfo(client);
  // A failed or empty answer is not passed on as an error: the caller gets a server with just its
  // address, and serial and hostname become null in the document.
  if (!info || info->Result.empty()) return server;
  if (const json::object* status = info->Result.front().Data.if_object()) {
    for (auto [key, text] :
         {std::pair{"Serial Number", &server.serial}, std::pair{"Hostname", &server.hostname}}) {
      if (const json::value* value = status->if_contains(key); value && value->is_string()) {
        *text = std::string(value->get_string());
      }
    }
  }
  return server;
}

std::string rfc3339(RunClock::time_point when) {
  const std::time_t seconds = RunClock::to_time_t(when);
  std::tm utc{};
  // Converting to UTC is what makes the literal Z in the format true. With a four-digit year the
  // text has 20 characters and fits the buffer.
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

namespace {

// Every top-level member of the document but its records.
json::object documentWithoutRecords(const RunReport& report) {
  // The extras go in first so that the fixed members assigned below replace any of the same name.
  // An extra called records is removed because renderReportFrame places that member itself and
  // would otherwise write it twice.
  json::object document = report.extra;
  document.erase("records");
  document["command"] = report.command;
  document["version"] = ZUVEDUR_VERSION_TEXT;
  document["server"] = json::object{{"address", report.server.target},
                                    {"serial", textOrNull(report.server.serial)},
                                    {"hostname", textOrNull(report.server.hostname)}};
  document["start"] = rfc3339(report.start);
  document["end"] = rfc3339(report.end);
  document["status"] = report.status;
  document["interrupted"] = report.interrupted;
  document["error"] = textOrNull(report.error);
  document["summary"] = report.summary;
  return document;
}

}  // namespace

std::string renderRunReport(const RunReport& report) {
  json::object document = documentWithoutRecords(report);
  document["records"] = report.records;
  return util::goJsonEncode(document) + "\n";
}

ReportFrame renderReportFrame(const RunReport& report) {
  const json::object document = documentWithoutRecords(report);
  // The members in goJsonEncode's order, the records at their place in it.
  std::vector<const json::key_value_pair*> members;
  for (const auto& member : document) members.push_back(&member);
  std::stable_sort(members.begin(), members.end(),
                   [](auto* a, auto* b) { return a->key() < b->key(); });
  ReportFrame frame;
  std::string* out = &frame.head;
  *out += '{';
  bool first = true;
  bool placed = false;
  // Writes through `out`, so the same lambda fills the head before the records are placed and the
  // tail afterwards. `first` carries over, which gives the first member of the tail its comma.
  auto member = [&](std::string_view key) {
    if (!first) *out += ',';
    first = false;
    *out += util::goJsonEncode(json::string(key));
    *out += ':';
  };
  auto placeRecords = [&] {
    member("records");
    *out += '[';
    out = &frame.tail;
    *out += ']';
    placed = true;
  };
  for (const json::key_value_pair* m : members) {
    // The keys are sorted, so the first one above "records" marks the place. Without extras that
    // is "server": the head ends in "records":[ and the tail starts with ],"server":.
    if (!placed && m->key() > std::string_view("records")) placeRecords();
    member(m->key());
    *out += util::goJsonEncode(m->value());
  }
  if (!placed) placeRecords();
  *out += "}\n";
  return frame;
}

util::Result<void> writeRunReport(const std::string& target, std::string_view text,
                                  std::ostream& out) {
  if (target == "-") {
    out << text;
    out.flush();
    if (!out) return util::fail("cannot write the report - : standard output failed");
    return {};
  }
  if (auto written = util::writeFileAtomic(target, text, 0644); !written) {
    return util::errorf("cannot write the report %s: %s", target, written.error());
  }
  return {};
}

namespace {

// The report's file written piece by piece, as writeFileAtomic writes it
// whole (temporary file beside it, then rename).
util::Result<void> writeReportFile(const std::string& target, const ReportPieces& pieces) {
  auto pending = util::PendingFile::createBeside(target, ".tmp-");
  if (!pending) return std::unexpected(pending.error());
  util::FileDescriptor file(::open(pending->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (file.get() < 0) return util::fail(std::strerror(errno));
  constexpr std::size_t kChunk = 64 * 1024;
  std::string buffer;
  util::Result<void> written;
  // After a failed write the buffer is still emptied but nothing more is written: `pieces` cannot
  // be told to stop, so the remaining text is dropped and the first error kept.
  auto drain = [&] {
    if (written) written = util::writeAll(file, buffer);
    buffer.clear();
  };
  pieces([&](std::string_view piece) {
    buffer += piece;
    if (buffer.size() >= kChunk) drain();
  });
  drain();
  if (!written) return written;
  // Closing can still report a write error, so it is checked before commit puts the file in the
  // target's place.
  if (auto closed = file.close(); !closed) return closed;
  return pending->commit(util::umasked(0644));
}

}  // namespace

util::Result<void> writeRunReportPieces(const std::string& target, const ReportPieces& pieces,
                                        std::ostream& out) {
  if (target == "-") {
    pieces([&](std::string_view piece) { out << piece; });
    out.flush();
    if (!out) return util::fail("cannot write the report - : standard output failed");
    return {};
  }
  if (auto written = writeReportFile(target, pieces); !written) {
    return util::errorf("cannot write the report %s: %s", target, written.error());
  }
  return {};
}

}  // namespace orvcli
