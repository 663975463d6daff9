/*
 * Carries a JSON-RPC request to the server as one HTTPS POST and returns either the whole body or,
 * when streaming to a sink, the HTTP status. sendRequest goes through exchange, and
 * sendRequestInto through exchangeInto and exchangeIntoUnlogged; both paths share the URL check
 * and the TLS options. Transport and URL failures are logged in exchange or exchangeInto, so the
 * outer functions only add the "send failed" prefix. The interrupt check sits in exchange and
 * sendRequestInto, and its error is returned without a log line.
 */
#include "orvanelib/transport/client.hpp"

#include <curl/curl.h>

#include "orvanelib/transport/liblog.hpp"
#include "util/interrupt.hpp"

namespace orvlib {

namespace {

// The URL must parse before anything is sent.
util::Result<void> checkURL(const std::string& url) {
  // The handle must be freed on both outcomes, so the code is kept and tested after the clean-up.
  // If curl_url returns null, curl_url_set reports a bad handle and the caller sees a parse error.
  CURLU* parsed = curl_url();
  CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) {
    return util::fail(util::goSprintf("parse %q: %s", url, curl_url_strerror(code)));
  }
  return {};
}

// Read anew for each exchange, so a change to the shared Auth applies from the next request.
// Without an Auth the defaults hold: certificates are verified and no extra CA file is named.
TlsOptions tlsOf(const ClientConfig& config) {
  TlsOptions tls;
  if (config.Auth) {
    tls.CABundle = config.Auth->CABundle;
    tls.Insecure = config.Auth->Insecure;
    tls.CAFile = config.Auth->CAFile;
  }
  return tls;
}

// "https://" + target + path + "?", checked before anything is sent.
util::Result<std::string> requestURL(const ClientConfig& config, std::string_view path) {
  std::string url = "https://" + config.FwTarget;
  url += path;
  url += '?';
  if (auto valid = checkURL(url); !valid) return std::unexpected(valid.error());
  // Callers dereference HTTPCon right after a successful return, so the null check belongs here.
  if (!config.HTTPCon) return util::fail("no HTTP client");
  return url;
}

// After an interrupt only the clean-up (unlock, logout) still reaches the
// server; the rest of the run's requests are not sent.
util::Result<void> stillSending() {
  if (util::shouldStopForInterrupt()) {
    return util::errorf("interrupted by %s", util::interruptSignalName());
  }
  return {};
}

// The body of a JSON-RPC request (encoding JSON values cannot fail), dumped
// at TRACE with the session masked; the dump is only built when it is shown.
std::string requestBody(const OrvaneRequest& request) {
  util::Logger& logger = log();
  if (logger.enabled(util::Level::Trace)) logger.trace("Request %s", encodeRequestMasked(request));
  return encodeRequest(request);
}

}  // namespace

Auth newAuth(std::string hostname, std::string user, std::string passwd) {
  Auth auth;
  auth.Hostname = std::move(hostname);
  auth.User = std::move(user);
  auth.Passwd = std::move(passwd);
  return auth;
}

void logExchangeFailure(const util::Error& error) {
  // The marker is searched for anywhere in the text, since the transport puts its own prefix with
  // the URL before the "x509: " reason.
  if (error.text.find("x509: ") != std::string::npos) {
    log().error("x509 error: %s", error.text);
  } else {
    log().error("%s", error.text);
  }
}

util::Result<long> exchangeIntoUnlogged(OrvaneClient& client, std::string_view path,
                                        const std::string& body, BodySink& sink) {
  auto url = requestURL(client.Config, path);
  if (!url) return std::unexpected(url.error());
  return client.Config.HTTPCon->postStreaming(*url, "application/json", body,
                                              tlsOf(client.Config), sink);
}

// Does not test for an interrupt before sending; sendRequestInto does that first.
util::Result<long> exchangeInto(OrvaneClient& client, std::string_view path,
                                const std::string& body, BodySink& sink) {
  auto status = exchangeIntoUnlogged(client, path, body, sink);
  if (!status) logExchangeFailure(status.error());
  return status;
}

util::Result<std::string> exchange(OrvaneClient& client, std::string_view path,
                                   const std::string& body) {
  if (auto sending = stillSending(); !sending) return std::unexpected(sending.error());
  auto url = requestURL(client.Config, path);
  if (!url) {
    logExchangeFailure(url.error());
    return std::unexpected(url.error());
  }
  auto response = client.Config.HTTPCon->post(*url, "application/json", body, tlsOf(client.Config));
  if (!response) {
    logExchangeFailure(response.error());
    return std::unexpected(response.error());
  }
  return std::move(response->Body);
}

util::Result<std::string> sendRequest(OrvaneClient& client, const OrvaneRequest& request) {
  auto answer = exchange(client, "/jsonrpc", requestBody(request));
  if (!answer) return util::errorf("send failed: %s", answer.error().text);
  return answer;
}

util::Result<long> sendRequestInto(OrvaneClient& client, const OrvaneRequest& request,
                                   BodySink& sink) {
  // Built before the interrupt check, as in sendRequest, so the TRACE dump can show a request that
  // is then not sent.
  const std::string body = requestBody(request);
  if (auto sending = stillSending(); !sending) {
    return util::errorf("send failed: %s", sending.error().text);
  }
  auto status = exchangeInto(client, "/jsonrpc", body, sink);
  if (!status) return util::errorf("send failed: %s", status.error().text);
  return status;
}

}  // namespace orvlib
