// The client handle and one HTTPS exchange. Every server call is one POST of
// one JSON-RPC request; the answer body comes back unparsed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "orvanelib/transport/envelope.hpp"
#include "orvanelib/transport/http.hpp"
#include "util/error.hpp"

namespace orvlib {

// Credentials and connection options.
struct Auth {
  std::string Hostname;  // host and port joined by a colon
  std::string User;
  std::string Passwd;
  std::string CAFile;   // PEM file trusted in place of the system store
  std::string Session;  // a session the caller already holds
  // Set once the server accepted a request of the run's session: a refusal
  // after that can mean the session ended, one before it cannot.
  bool SessionWorked = false;
  // Set when the server ended the session and no new one could be had: why.
  // From then on no request but the clean-up is sent. With Renewed (the
  // session the last renewal made), guarded by sessionStateMutex().
  std::string SessionLost;
  std::string Renewed;
  // Told of the new session after the run logged in again because the
  // server ended the old one (renewEndedSession); may be empty.
  std::function<void(const std::string& session)> SessionRenewed;
  // False: a read the server refuses because the session ended is not sent
  // again after a new login (a restore, whose locks went with the session).
  bool RenewEndedSession = true;
};

Auth newAuth(std::string hostname, std::string user, std::string passwd);

struct ClientConfig {
  ::orvlib::Auth* Auth = nullptr;  // credentials and TLS options, shared with the caller
  HttpClient* HTTPCon = nullptr;   // owned by the caller
  std::string FwTarget;            // host:port
};

struct OrvaneClient {
  ClientConfig Config;
  std::string Session;
};

// The one exchange every call makes: one POST of `body` to `path` on the
// client's connection, to "https://" + target + path + "?", under the TLS
// options of the client's Auth. Returns the answer body whatever its HTTP
// status, or the transport's error as it is. Logs the failure at ERROR
// ("x509 error: %s" for certificate problems); callers word their own.
util::Result<std::string> exchange(OrvaneClient& client, std::string_view path,
                                   const std::string& body);

// The same exchange with the answer body handed to `sink` piece by piece as
// it arrives (for answers too large to hold whole); returns the HTTP status.
util::Result<long> exchangeInto(OrvaneClient& client, std::string_view path,
                                const std::string& body, BodySink& sink);

// exchangeInto without any log line, for a transfer made outside the run's
// log order; logExchangeFailure logs its failure later as exchangeInto would.
// Its errors are of kind Transport (Tls for the server's certificate).
util::Result<long> exchangeIntoUnlogged(OrvaneClient& client, std::string_view path,
                                        const std::string& body, BodySink& sink);
void logExchangeFailure(const util::Error& error);

// Sends one JSON-RPC request to "/jsonrpc" and returns the whole answer body,
// whatever its HTTP status. Fails with "cannot marshal the request: %s",
// "send failed: %s" or "cannot read the answer from ORV: %s".
// A read ("get") that the server refuses because the session ended is sent
// again, once, after a new login (see renewEndedSession); when that fails
// the error says why, with the server's code and message, and the run sends
// nothing more but its clean-up.
util::Result<std::string> sendRequest(OrvaneClient& client, const OrvaneRequest& request);
// sendRequest with the answer body handed to `sink` as it arrives (see
// exchangeInto): the same failures; the HTTP status on success.
util::Result<long> sendRequestInto(OrvaneClient& client, const OrvaneRequest& request,
                                   BodySink& sink);

}  // namespace orvlib
