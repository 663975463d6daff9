// Login, session check and logout.
#pragma once

#include <string>

#include "orvanelib/client.hpp"
#include "util/error.hpp"

namespace orvlib {

// The cloud login runs when the target host string contains the pattern
// (never when the pattern is empty); the token endpoint is on TokenHost.
struct CloudSettings {
  std::string HostPattern;
  std::string TokenHost;
};
void SetCloudSettings(CloudSettings settings);

// Reuses auth.Session, or a stored session that the server still accepts,
// or logs in. On failure logs "Failed to connect %s" and returns the error.
util::Result<OrvaneClient> NewClient(Auth& auth, HttpClient& http, const std::string& session);

struct SessionVerdict {
  bool Valid = false;
  std::optional<util::Error> Err;
};
SessionVerdict checkSession(Auth& auth, OrvaneClient& client, const std::string& session);

util::Result<void> Login(Auth& auth, OrvaneClient& client);
util::Result<void> Logout(Auth& auth, OrvaneClient& client);

}  // namespace orvlib
