// Login, session check and logout.
#pragma once

#include <cstdint>
#include <mutex>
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

// The server's code for a request it does not accept from this session: no
// permission for the resource, or a session it no longer knows.
inline constexpr std::int64_t kNoPermissionCode = -11;

// After the server refused a read carrying `refusedSession` with
// kNoPermissionCode: finds out whether the session ended (the server no
// longer accepts it for /sys/status) and if so logs in again, once, with the
// Auth's password (never a stored session). Returns true when the refused
// request is to be sent again with client.Session (a new session, or one
// made after `refusedSession` already), false when the session still works
// or cannot be checked
// (the refusal is about the resource; nothing is sent again), or the error
// that ends the run, carrying the server's code and message ("the server
// ended the session (error status -11 : ...) and ...").
util::Result<bool> renewEndedSession(OrvaneClient& client, const std::string& refusedSession,
                                     const StatusStruct& refusal);
// The error of a read refused again after a new login: the run stops.
util::Error refusedAfterRenewal(const StatusStruct& refusal);
// Whether the server ended the run's session and no new one could be had:
// nothing but the clean-up is sent any more.
bool sessionLost(const OrvaneClient& client);
// Guards Auth's SessionLost and Renewed, which connections on several
// threads share.
std::recursive_mutex& sessionStateMutex();

// Logs in with the credentials of the client's Auth.
util::Result<void> Login(OrvaneClient& client);
util::Result<void> Logout(OrvaneClient& client);

}  // namespace orvlib
