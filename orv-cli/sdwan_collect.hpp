// The collect half of workaroundSDWAN70: reads the central SD-WAN
// configuration of a 6.4 server into the SD-WAN document (see
// orvanelib/sdwan_document.hpp) and writes it to a file.
#pragma once

#include <string>

#include "orvanelib/client.hpp"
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

}  // namespace orvcli
