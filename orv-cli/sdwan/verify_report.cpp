#include "orv-cli/sdwan/verify_report.hpp"

#include <map>
#include <utility>

namespace orvcli {

namespace json = boost::json;

RunReport verifyReport(const orvlib::SDWANVerifyReport& verified) {
  RunReport report;
  report.command = "workaroundSDWAN70 -verify";
  std::map<std::pair<std::string, std::string>, std::size_t> counts;
  for (const auto& found : verified.Found) ++counts[{found.Adom, found.Template}];
  std::size_t differing = 0;
  for (const auto& tmpl : verified.Verified) {
    const std::size_t count = counts[{tmpl.Adom, tmpl.Name}];
    differing += count > 0 ? 1 : 0;
    report.records.push_back(json::object{{"kind", "template"},
                                          {"adom", tmpl.Adom},
                                          {"name", tmpl.Name},
                                          {"outcome", count > 0 ? "differs" : "matches"},
                                          {"differences", count}});
  }
  for (const auto& found : verified.Found) {
    report.records.push_back(json::object{{"kind", "difference"},
                                          {"adom", found.Adom},
                                          {"template", found.Template},
                                          {"text", found.Text}});
  }
  report.summary["templates"] = verified.Verified.size();
  report.summary["matching"] = verified.Verified.size() - differing;
  report.summary["differing"] = differing;
  report.summary["differences"] = verified.Found.size();
  return report;
}

}  // namespace orvcli
