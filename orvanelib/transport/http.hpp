// The HTTPS client behind every exchange. Abstract so that the JSON-RPC and
// session logic can be tested with a fake; the real one is libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orvlib {

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

struct TlsOptions {
  // When set, the certificates of this PEM file are the only trust anchors:
  // neither the system store nor SSL_CERT_FILE / SSL_CERT_DIR is read.
  std::string CAFile;
};

// Checks, before any connection, that `path` can serve as TlsOptions::CAFile:
// a readable file holding at least one PEM certificate. The error names the
// file.
util::Result<void> checkCAFile(const std::string& path);

// How long the transport waits and how much it accepts; zero means no limit.
struct TransportLimits {
  std::chrono::seconds ConnectTimeout{30};  // TCP connection and TLS handshake
  std::chrono::seconds StallTimeout{300};   // the window of the progress floor below
  std::uint64_t MaxAnswerBytes = std::uint64_t{1} << 30;
  // The answers held whole before they are read (all but the device lists
  // and the proxy backup, which are read as they arrive): the lower of this
  // and MaxAnswerBytes applies.
  std::uint64_t MaxWholeAnswerBytes = std::uint64_t{64} << 20;
};

// A request in flight fails as stalled when, over a whole StallTimeout, it
// moves fewer bytes than this many a second on average: a silent server and
// one that drips its answer alike. Any working link moves far more, and a
// server that waits in silence for less than the window (it fetches from
// devices) passes as long as its answer then comes.
inline constexpr std::uint64_t kStallFloorBytesPerSecond = 16;
void setTransportLimits(TransportLimits limits);
const TransportLimits& currentTransportLimits();

// The environment variables that override the defaults, and their reader:
// `lookup` is getenv or a stand-in. An unset or empty variable keeps the
// default; anything but a whole decimal number is an error naming it.
inline constexpr const char* kConnectTimeoutVariable = "ZUVEDUR_CONNECT_TIMEOUT";
inline constexpr const char* kStallTimeoutVariable = "ZUVEDUR_STALL_TIMEOUT";
inline constexpr const char* kMaxAnswerBytesVariable = "ZUVEDUR_MAX_ANSWER_BYTES";
inline constexpr const char* kMaxWholeAnswerBytesVariable = "ZUVEDUR_MAX_WHOLE_ANSWER_BYTES";
util::Result<TransportLimits> transportLimitsFromEnvironment(
    const std::function<const char*(const char*)>& lookup);

// Receives an answer body piece by piece as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once per answer, before its first piece; `contentLength` when announced.
  virtual void start(std::optional<std::uint64_t> contentLength) = 0;
  // An error aborts the transfer; its text becomes the exchange's reason.
  virtual util::Result<void> write(std::string_view piece) = 0;
};

// Collects the whole body. Its buffer keeps its capacity from one answer to
// the next as long as the body is read with body() rather than taken.
class BodyCollector final : public BodySink {
 public:
  void start(std::optional<std::uint64_t> contentLength) override;
  util::Result<void> write(std::string_view piece) override;
  const std::string& body() const { return body_; }
  std::string take() { return std::move(body_); }
  // The most the body may grow to (0: no limit); the buffer never reserves
  // beyond it, so an answer cut at the limit costs the limit, not twice it.
  void setLimit(std::uint64_t limit) { limit_ = limit; }

 private:
  std::string body_;
  std::uint64_t limit_ = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // POSTs `body` with the given content type. A failure's text follows Go's
  // form: `post "<url>": <reason>`, with "x509: " before certificate problems.
  virtual util::Result<HttpResponse> post(const std::string& url, const std::string& contentType,
                                          const std::string& body, const TlsOptions& tls) = 0;

  // The same exchange, handing the answer body to `sink` as it arrives;
  // returns the HTTP status. This default goes through post.
  virtual util::Result<long> postStreaming(const std::string& url, const std::string& contentType,
                                           const std::string& body, const TlsOptions& tls,
                                           BodySink& sink);
};

// The default client: one libcurl handle for the whole run, so sequential
// requests to one server share one connection. The trust store is OpenSSL's
// default (SSL_CERT_FILE / SSL_CERT_DIR honoured), or TlsOptions::CAFile
// alone when it is set.
// Every request is sent at most once, redirects are reported and never
// followed, the waits and the answer size follow currentTransportLimits(), and a
// transfer stops with "interrupted" when util::shouldStopForInterrupt().
std::unique_ptr<HttpClient> newHttpClient();

}  // namespace orvlib
