// The collect half of workaroundSDWAN70: reads the central SD-WAN
// configuration of a 6.4 server into the SD-WAN document (see
// orvanelib/sdwan_document.hpp) and writes it to a file.
#pragma once

#include <cstdint>
#include <string>

#include "orvanelib/client.hpp"
#include "orvanelib/sdwan_document.hpp"
#include "util/error.hpp"

namespace orvcli {

// Collects every SD-WAN profile of the server's ADOMs (only the ADOM named
// `adom` when not empty; "provider" ADOMs never) and writes the document to
// `filename`, replacing the file whole (mode 0644). Read-only on the server.
// Refuses a server whose firmware is not 6.4. Returns the first fatal error;
// then nothing is written. ADOMs without central SD-WAN ("Invalid url"
// answers) are logged and skipped.
util::Result<void> collectSdWAN(orvlib::OrvaneClient& client, const std::string& adom,
                                const std::string& filename);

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

}  // namespace orvcli
