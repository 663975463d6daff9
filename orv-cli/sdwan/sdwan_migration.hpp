// The checks around an SD-WAN restore: the plan written before it (-plan)
// and the verification of a server against the document after it (-verify).
#pragma once

#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvanelib/sdwan/sdwan_document.hpp"
#include "orvanelib/sdwan/sdwan_verify.hpp"
#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"

namespace orvcli {

// What a restore run asks of its plan.
struct RestorePlanRequest {
  std::string planFile;  // empty: no plan
  std::string documentFile;
  std::string adom;
  std::string templateName;
  bool noDefaultMeta = false;
  bool noIpv6 = false;
  bool dryRun = false;
};

// Plans the selected templates and writes the plan to request.planFile
// (JSON for a ".json" name, text otherwise) in one piece. `serverNames` are
// the bare names of the metafields on the server. `layouts` receives the
// layout flag of each planned template by document index. Errors: the
// planning error, or "impossible to write the plan %s: %s".
util::Result<void> writeRestorePlan(orvlib::OrvaneClient& client, const orvlib::SDWANData& document,
                                    const RestorePlanRequest& request,
                                    const std::set<std::string>& serverNames,
                                    std::vector<std::optional<bool>>& layouts);

// Reads the document `filename` and compares the server with what its
// restore writes, for the templates selected by `adom` and `templateName`.
// Writes one line per difference and a summary to `out`. Returns whether
// the server matches; an error when the document cannot be used ("error
// reading file: %s", "error unmarshaling file: %s", the switch exclusion,
// "template %s not found in file %s"). Sends only reads. With `keep`, the
// verification's findings are stored there as well.
util::Result<bool> verifySdWAN(orvlib::OrvaneClient& client, const std::string& adom,
                               const std::string& filename, const std::string& templateName,
                               bool noDefaultMeta, bool noIpv6, std::ostream& out,
                               orvlib::SDWANVerifyReport* keep = nullptr);

}  // namespace orvcli
