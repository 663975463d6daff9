// Login, session check and logout.
#pragma once

#include <string>

#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"

namespace orvlib {

// The cloud login runs when the target host string contains the pattern
// (never when the pattern is empty); the token endpoint is on TokenHost.
struct CloudSettings {
  std::string HostPattern;
  std::string TokenHost;
};
void setCloudSettings(CloudSettings settings);

// Reuses auth.Session, or a stored session that the server still accepts,
// or logs in. The client keeps `auth` (borrowed, not copied): the login reads
// its credentials, every request its TLS options. On failure logs "Failed to
// connect %s" and returns the error.
util::Result<OrvaneClient> newClient(Auth& auth, HttpClient& http, const std::string& session);

struct SessionVerdict {
  bool Valid = false;
  std::optional<util::Error> Err;
};
SessionVerdict checkSession(OrvaneClient& client, const std::string& session);

// Logs in with the credentials of the client's Auth.
util::Result<void> Login(OrvaneClient& client);
util::Result<void> Logout(OrvaneClient& client);

}  // namespace orvlib
