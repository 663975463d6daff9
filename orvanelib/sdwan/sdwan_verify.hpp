// Verification of an SD-WAN restore: reads back, with method "get" on the
// urls the restore writes to, what the server holds for each template of a
// document, and lists where it differs from the template's plan (what a
// restore of the document writes). Sends only reads.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvanelib/sdwan/sdwan_document.hpp"
#include "orvanelib/sdwan/sdwan_writes.hpp"
#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"

namespace orvlib {

// The template's assignment in a template answer ("scope member").
std::vector<SDWANScopeMember> scopeOfTemplate(const boost::json::value& data);
// The members of a members answer, with the settings the restore writes.
// Numbers may come as numbers or decimal text; a "status" in text reads
// "enable" as 1.
std::vector<SDWANTemplateDataInterface> membersOfAnswer(const boost::json::value& data);
// The values of a device answer ("meta fields"), numbers as decimal text.
std::map<std::string, std::string> metaFieldsOfAnswer(const boost::json::value& data);

// One difference, by the template it was found for.
struct SDWANDifference {
  std::string Adom;
  std::string Template;
  std::string Text;  // the line of Differences after "ADOM/TEMPLATE: "
};

struct SDWANTemplateRef {
  std::string Adom;
  std::string Name;
};

struct SDWANVerifyReport {
  std::size_t Templates = 0;
  std::vector<std::string> Differences;    // one line each, without line break
  std::vector<SDWANTemplateRef> Verified;  // the templates verified, in document order
  std::vector<SDWANDifference> Found;      // the Differences, one each, in the same order
};

// Verifies the templates of `document` selected by `adomFilter` and
// `templateName`, in document order, with the restore's switches.
SDWANVerifyReport sdwanVerify(OrvaneClient& client, const SDWANData& document,
                              const std::string& adomFilter, const std::string& templateName,
                              bool noDefaultMeta, bool noIPv6);

}  // namespace orvlib
