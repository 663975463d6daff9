#include "orvanelib/transport/client.hpp"

#include <curl/curl.h>

#include "orvanelib/transport/liblog.hpp"
#include "orvanelib/transport/session.hpp"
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

TlsOptions tlsOf(const ClientConfig& config) {
  TlsOptions tls;
  if (config.Auth) {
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
util::Result<void> stillSending(const OrvaneClient& client) {
  if (util::shouldStopForInterrupt()) {
    return util::errorf("interrupted by %s", util::interruptSignalName());
  }
  const Auth* auth = client.Config.Auth;
  if (auth == nullptr || util::CleanupScope::active()) return {};
  std::lock_guard lock(sessionStateMutex());
  if (!auth->SessionLost.empty()) return util::fail(auth->SessionLost);
  return {};
}

// A refusal is a few hundred bytes; a longer answer is never one.
constexpr std::size_t kRefusalBytes = 4096;

// The no-permission refusal an answer is, if it is one.
std::optional<StatusStruct> noPermission(std::string_view body) {
  if (body.size() > kRefusalBytes || body.find("-11") == std::string_view::npos) return {};
  auto answer = decodePostResult(body);
  if (!answer || answer->Result.empty()) return {};
  const StatusStruct& status = answer->Result.front().Status;
  if (status.Code != kNoPermissionCode) return {};
  return status;
}

// Hands an answer on and keeps its first bytes, so that a refusal can be read.
class HeadKeeper final : public BodySink {
 public:
  explicit HeadKeeper(BodySink& inner) : inner_(inner) {}
  void start(std::optional<std::uint64_t> contentLength) override {
    head_.clear();
    inner_.start(contentLength);
  }
  util::Result<void> write(std::string_view piece) override {
    if (head_.size() <= kRefusalBytes) head_.append(piece.substr(0, kRefusalBytes + 1));
    return inner_.write(piece);
  }
  const std::string& head() const { return head_; }

 private:
  BodySink& inner_;
  std::string head_;
};

// After an answer to `request`: the request to send again when it was a read
// refused because the session ended and a new session was had; nothing when
// there is nothing to send again; the error that ends the run otherwise.
util::Result<std::optional<OrvaneRequest>> againAfterRefusal(OrvaneClient& client,
                                                             const OrvaneRequest& request,
                                                             std::string_view answer) {
  auto refusal = noPermission(answer);
  Auth* auth = client.Config.Auth;
  if (!refusal) {
    // Set before any lane thread starts (the run's first reads are made
    // alone), so lanes only read it.
    if (auth != nullptr && !auth->SessionWorked) auth->SessionWorked = true;
    return std::nullopt;
  }
  if (request.Method != "get" || auth == nullptr || !auth->SessionWorked) return std::nullopt;
  auto renewed = renewEndedSession(client, request.Session, *refusal);
  if (!renewed) return std::unexpected(renewed.error());
  if (!*renewed) return std::nullopt;
  OrvaneRequest again = request;
  again.Session = client.Session;
  return again;
}

// The answer to a read sent again: refused once more, the run ends.
util::Result<void> checkResent(OrvaneClient& client, std::string_view answer) {
  auto refusal = noPermission(answer);
  if (!refusal) return {};
  util::Error error = refusedAfterRenewal(*refusal);
  if (client.Config.Auth != nullptr) {
    std::lock_guard lock(sessionStateMutex());
    client.Config.Auth->SessionLost = error.text;
  }
  return std::unexpected(std::move(error));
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
  if (error.is(util::ErrorKind::Tls)) {
    log().error("x509 error: %s", error.text);
  } else {
    log().error("%s", error.text);
  }
}

util::Result<long> exchangeIntoUnlogged(OrvaneClient& client, std::string_view path,
                                        const std::string& body, BodySink& sink) {
  auto url = requestURL(client.Config, path);
  util::Result<long> status = url ? client.Config.HTTPCon->postStreaming(
                                        *url, "application/json", body, tlsOf(client.Config), sink)
                                  : std::unexpected(url.error());
  // Whatever ends the exchange itself is the transport's failure (a
  // certificate's stays what it is).
  if (!status && status.error().is(util::ErrorKind::Other)) {
    status.error().kind = util::ErrorKind::Transport;
  }
  return status;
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
  if (auto sending = stillSending(client); !sending) return std::unexpected(sending.error());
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
  auto again = againAfterRefusal(client, request, *answer);
  if (!again) return std::unexpected(again.error());
  if (!*again) return answer;
  // The server refused the request, so it was not carried out: the one
  // case where a request goes out a second time.
  answer = exchange(client, "/jsonrpc", requestBody(**again));
  if (!answer) return util::errorf("send failed: %s", answer.error().text);
  if (auto resent = checkResent(client, *answer); !resent) return std::unexpected(resent.error());
  return answer;
}

util::Result<long> sendRequestInto(OrvaneClient& client, const OrvaneRequest& request,
                                   BodySink& sink) {
  const std::string body = requestBody(request);
  if (auto sending = stillSending(client); !sending) {
    return util::errorf("send failed: %s", sending.error().text);
  }
  HeadKeeper kept(sink);
  auto status = exchangeInto(client, "/jsonrpc", body, kept);
  if (!status) return util::errorf("send failed: %s", status.error().text);
  auto again = againAfterRefusal(client, request, kept.head());
  if (!again) return std::unexpected(again.error());
  if (!*again) return status;
  status = exchangeInto(client, "/jsonrpc", requestBody(**again), kept);
  if (!status) return util::errorf("send failed: %s", status.error().text);
  if (auto resent = checkResent(client, kept.head()); !resent) {
    return std::unexpected(resent.error());
  }
  return status;
}

}  // namespace orvlib
