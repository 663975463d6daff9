/*
 * Wraps the library's planning and verification of a restore with file access, error texts and
 * output. The plan side builds and renders the plan in memory before it touches the plan file. The
 * verify side loads and checks the document before it contacts the server, then prints what
 * differs.
 */
#include "orv-cli/sdwan/sdwan_migration.hpp"

#include <ostream>

#include "orvanelib/sdwan/sdwan_plan.hpp"
#include "orvanelib/sdwan/sdwan_verify.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/file.hpp"

namespace orvcli {

util::Result<void> writeRestorePlan(orvlib::OrvaneClient& client, const orvlib::SDWANData& document,
                                    const RestorePlanRequest& request,
                                    const std::set<std::string>& serverNames,
                                    std::vector<std::optional<bool>>& layouts) {
  // The planner takes the two switches from the plan itself, so they have to be set before the
  // call.
  orvlib::SDWANPlan plan;
  plan.File = request.documentFile;
  plan.DryRun = request.dryRun;
  plan.NoDefaultMeta = request.noDefaultMeta;
  plan.NoIPv6 = request.noIpv6;
  if (auto built = orvlib::buildSDWANPlan(client, document, request.adom, request.templateName,
                                          serverNames, plan, layouts);
      !built) {
    // The planning error is passed on unchanged, and an earlier plan file is left as it was.
    return built;
  }
  const std::string bytes = orvlib::renderSDWANPlanFor(request.planFile, plan);
  if (auto written = util::writeFileAtomic(request.planFile, bytes, 0644); !written) {
    return util::errorf("impossible to write the plan %s: %s", request.planFile, written.error());
  }
  orvlib::log().info("Restore plan of %d templates written to %s", plan.Templates.size(),
                     request.planFile);
  return {};
}

util::Result<bool> verifySdWAN(orvlib::OrvaneClient& client, const std::string& adom,
                               const std::string& filename, const std::string& templateName,
                               bool noDefaultMeta, bool noIpv6, std::ostream& out,
                               orvlib::SDWANVerifyReport* keep) {
  auto bytes = util::readRegularFile(filename);
  if (!bytes) return util::errorf("error reading file: %s", bytes.error());
  auto document = orvlib::decodeSDWANData(*bytes);
  if (!document) return util::errorf("error unmarshaling file: %s", document.error());
  // Checked after the document is decoded, so an unusable file is reported ahead of conflicting
  // switches.
  if (noDefaultMeta && noIpv6) {
    return util::fail("please use either -no-default-meta or -no-ipv6 but not both");
  }
  auto report = orvlib::sdwanVerify(client, *document, adom, templateName, noDefaultMeta, noIpv6);
  // Stored before the check below, so the caller has the report even when no template was
  // selected. On the earlier errors it is left untouched.
  if (keep != nullptr) *keep = report;
  // Without this, a selection that compares nothing could pass as a match, since a match is simply
  // an empty list of differences.
  if (report.Templates == 0) {
    return util::errorf("template %s not found in file %s", templateName, filename);
  }
  for (const auto& line : report.Differences) out << line << "\n";
  if (report.Differences.empty()) {
    out << util::goSprintf("Verified %d templates: the server matches the document\n",
                           report.Templates);
  } else {
    const std::size_t count = report.Differences.size();
    // With three templates and one finding this prints "Verified 3 templates: 1 difference"; two
    // findings give "2 differences".
    out << util::goSprintf("Verified %d templates: %d %s\n", report.Templates, count,
                           count == 1 ? "difference" : "differences");
  }
  out.flush();
  // Differences are a false result, not an error; errors are kept for a comparison that could not
  // be made.
  return report.Differences.empty();
}

}  // namespace orvcli
