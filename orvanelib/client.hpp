// The client handle and one HTTPS exchange. Every server call is one POST of
// one JSON-RPC request; the answer body comes back unparsed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "orvanelib/envelope.hpp"
#include "orvanelib/http.hpp"
#include "util/error.hpp"

namespace orvlib {

// Credentials and connection options.
struct Auth {
  std::string Hostname;  // host and port joined by a colon
  std::string User;
  std::string Passwd;
  std::string CABundle;  // PEM file trusted in addition to the system store
  bool Insecure = false;  // skip certificate verification
  std::string CAFile;     // PEM file trusted in place of the system store
  bool Refresh = false;
  bool LogSession = false;
  std::string Session;  // a session the caller already holds
};

Auth NewAuth(std::string hostname, std::string user, std::string passwd);

struct ClientConfig {
  ::orvlib::Auth* Auth = nullptr;  // shared with the caller, not copied
  HttpClient* HTTPCon = nullptr;   // owned by the caller
  std::string FwTarget;            // host:port
};

// One HTTPS exchange.
struct Request {
  ClientConfig Config;
  std::string Method;
  std::optional<HttpResponse> HTTPResponse;  // set by a successful Send
  std::string Path;
  boost::json::value Params;  // carried along, never read
  std::string Data;           // the body

  // Performs the exchange under the TLS rules of Auth. Logs a failure at
  // ERROR ("x509 error: %s" for certificate problems) and returns it.
  util::Result<void> Send();
};

Request New(::orvlib::Auth* auth, HttpClient* http, std::string target, std::string method,
            std::string path, std::string body, boost::json::value params = nullptr);

// "https://" + target + path + "?"
std::string buildURL(std::string_view target, std::string_view path);

struct OrvaneClient {
  ClientConfig Config;
  std::string Session;
  int Retries = 0;

  Request NewRequest(std::string method, std::string path, std::string body,
                     boost::json::value params = nullptr) const;
};

// The one exchange every call makes: one POST of `body` to `path` on the
// client's connection. Returns the answer body whatever its HTTP status, or
// the transport's error as it is ("no http response" when nothing came back).
// Logs nothing of its own beyond Send; callers word their failures.
util::Result<std::string> exchange(OrvaneClient& client, std::string_view path, std::string body);

// The same exchange with the answer body handed to `sink` piece by piece as
// it arrives (for answers too large to hold whole); returns the HTTP status.
util::Result<long> exchangeInto(OrvaneClient& client, std::string_view path,
                                const std::string& body, BodySink& sink);

// exchangeInto without any log line, for a transfer made outside the run's
// log order; logExchangeFailure logs its failure later as exchangeInto would.
util::Result<long> exchangeIntoUnlogged(OrvaneClient& client, std::string_view path,
                                        const std::string& body, BodySink& sink);
void logExchangeFailure(const util::Error& error);

// Sends one JSON-RPC request to "/jsonrpc" and returns the whole answer body,
// whatever its HTTP status. Fails with "cannot marshal the request: %s",
// "send failed: %s", "cannot read the answer from ORV: %s" or "no http response".
util::Result<std::string> sendRequest(OrvaneClient& client, const OrvaneRequest& request);
// sendRequest with the answer body handed to `sink` as it arrives (see
// exchangeInto): the same failures; the HTTP status on success.
util::Result<long> sendRequestInto(OrvaneClient& client, const OrvaneRequest& request,
                                   BodySink& sink);

}  // namespace orvlib
