#include "orv-cli/run_report.hpp"

#include <ctime>
#include <ostream>
#include <utility>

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
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

std::string renderRunReport(const RunReport& report) {
  json::object document = report.extra;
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
  document["records"] = report.records;
  return util::goJsonEncode(document) + "\n";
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

}  // namespace orvcli
