// The collect half of workaroundSDWAN70: reads the central SD-WAN
// configuration of a 6.4 server into the SD-WAN document (see
// orvanelib/sdwan_document.hpp) and writes it to a file.
#pragma once

#include <cstddef>
#include <string>

#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"

namespace orvcli {

// Collects every SD-WAN profile of the server's ADOMs (only the ADOM named
// `adom` when not empty; "provider" ADOMs never) and writes the document to
// `filename`, replacing the file whole (mode 0644). Read-only on the server.
// Refuses a server whose firmware is not 6.4. Returns the first fatal error;
// then nothing is written. ADOMs without central SD-WAN ("Invalid url"
// answers) are logged and skipped. With `parallel` above 1 the reads of up
// to that many ADOMs are made at once, each on its own connection of the
// session; the document and the log are those of one ADOM at a time.
util::Result<void> collectSdWAN(orvlib::OrvaneClient& client, const std::string& adom,
                                const std::string& filename, std::size_t parallel = 1);

}  // namespace orvcli
