// The member half of the SD-WAN collection: each mapped interface entry of
// a template gets its default and per-device member settings and one
// physical interface per template member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/sdwan/sdwan_document.hpp"
#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"

namespace orvcli {

// What the per-ADOM steps need to know about the ADOM licence: the count of
// user ADOMs, the server's maximum and whether the count stays within it.
// Outside the maximum an "Invalid url" answer is reported as a licence limit
// (WARNING) instead of a missing configuration (DEBUG).
struct AdomLicence {
  std::int64_t count = 0;
  std::int64_t maximum = 0;
  bool withinMaximum = true;
};

// Completes the mapped interface entries of the templates of `adom` in
// `data`: normalized interface, default and per-device member settings, and
// one physical interface per template member with the source it came from.
// Static entries are left alone. Errors other than "Invalid url" answers end
// the collection.
util::Result<void> resolveSdWANMembers(orvlib::OrvaneClient& client, const std::string& adom,
                                       orvlib::SDWANData& data, const AdomLicence& licence);

// The server's way of saying that an ADOM has no such SD-WAN object.
bool isInvalidUrl(const util::Error& error);

// Logs an "Invalid url" answer: `debugFormat` (filled with the ADOM) at DEBUG
// for a missing configuration, or a WARNING when the ADOM count is beyond
// the licence, in which case the server hides the ADOM's objects.
void reportMissing(std::string_view debugFormat, const std::string& adom,
                   const AdomLicence& licence);

// The templates of one ADOM, in document order. Templates accumulate across
// ADOMs, so every per-ADOM step selects its own by name.
std::vector<orvlib::SDWANTemplate*> templatesOf(orvlib::SDWANData& data, const std::string& adom);

}  // namespace orvcli
