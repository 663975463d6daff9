#include "orvanelib/transport/http.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "orvanelib/transport/proxy_env.hpp"
#include "util/file.hpp"
#include "util/gofmt.hpp"
#include "util/interrupt.hpp"

namespace orvlib {

namespace {

TransportLimits& transportLimits() {
  static TransportLimits limits;
  return limits;
}

util::Result<std::uint64_t> wholeNumber(const char* name, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return util::fail(util::goSprintf("invalid %s %q: want a whole number", name, text));
  }
  return value;
}

util::Result<std::chrono::seconds> seconds(const char* name, std::string_view text) {
  auto value = wholeNumber(name, text);
  if (!value) return std::unexpected(value.error());
  // Beyond a year is as good as no limit, and keeps the arithmetic in range.
  constexpr std::uint64_t kYear = 365ULL * 24 * 3600;
  return std::chrono::seconds(static_cast<long long>(std::min(*value, kYear)));
}

}  // namespace

void setTransportLimits(TransportLimits limits) { transportLimits() = limits; }
const TransportLimits& currentTransportLimits() { return transportLimits(); }

util::Result<TransportLimits> transportLimitsFromEnvironment(
    const std::function<const char*(const char*)>& lookup) {
  TransportLimits limits;
  auto given = [&](const char* name) -> std::optional<std::string_view> {
    const char* value = lookup(name);
    if (!value || !*value) return std::nullopt;
    return std::string_view(value);
  };
  if (auto text = given(kConnectTimeoutVariable)) {
    auto value = seconds(kConnectTimeoutVariable, *text);
    if (!value) return std::unexpected(value.error());
    limits.ConnectTimeout = *value;
  }
  if (auto text = given(kStallTimeoutVariable)) {
    auto value = seconds(kStallTimeoutVariable, *text);
    if (!value) return std::unexpected(value.error());
    limits.StallTimeout = *value;
  }
  if (auto text = given(kMaxAnswerBytesVariable)) {
    auto value = wholeNumber(kMaxAnswerBytesVariable, *text);
    if (!value) return std::unexpected(value.error());
    limits.MaxAnswerBytes = *value;
  }
  if (auto text = given(kMaxWholeAnswerBytesVariable)) {
    auto value = wholeNumber(kMaxWholeAnswerBytesVariable, *text);
    if (!value) return std::unexpected(value.error());
    limits.MaxWholeAnswerBytes = *value;
  }
  return limits;
}

void BodyCollector::start(std::optional<std::uint64_t> contentLength) {
  body_.clear();
  // Only a hint: an announced length is not trusted with more memory than
  // this before the bytes actually arrive.
  constexpr std::uint64_t kLargestReservation = std::uint64_t{64} << 20;
  if (contentLength) {
    body_.reserve(static_cast<std::size_t>(std::min(*contentLength, kLargestReservation)));
  }
}

util::Result<void> BodyCollector::write(std::string_view piece) {
  const std::size_t needed = body_.size() + piece.size();
  if (needed > body_.capacity()) {
    // Doubling as usual, but never past the limit: the transfer stops there.
    std::size_t wanted = std::max(needed, body_.capacity() * 2);
    if (limit_ != 0 && wanted > limit_) wanted = std::max<std::size_t>(needed, limit_);
    body_.reserve(wanted);
  }
  body_.append(piece);
  return {};
}

util::Result<long> HttpClient::postStreaming(const std::string& url, const std::string& contentType,
                                             const std::string& body, const TlsOptions& tls,
                                             BodySink& sink) {
  auto response = post(url, contentType, body, tls);
  if (!response) return std::unexpected(response.error());
  sink.start(response->Body.size());
  if (auto written = sink.write(response->Body); !written) {
    return util::fail(util::goSprintf("Post %q: %s", url, written.error().text));
  }
  return response->Status;
}

namespace {

std::string secondsText(std::chrono::seconds wait) { return std::to_string(wait.count()) + " s"; }

// "host:port" of an https URL, for messages.
std::string endpointOf(const std::string& url) {
  CURLU* parsed = curl_url();
  std::string endpoint = url;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(parsed, CURLUPART_HOST, &host, 0);
    curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (host) endpoint = std::string(host) + ":" + (port ? port : "443");
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return endpoint;
}

std::string hostOf(const std::string& endpoint) {
  auto colon = endpoint.rfind(':');
  return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

// The names a certificate is valid for, as "DNS:a, IP:b"; its common name
// when it has no alternative names.
std::string certificateNames(X509* cert) {
  std::string names;
  auto add = [&names](std::string_view name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  auto* alternatives =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* text = name->d.dNSName;
      add("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                               static_cast<std::size_t>(ASN1_STRING_length(text))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const unsigned char* bytes = ASN1_STRING_get0_data(ip);
      if (ASN1_STRING_length(ip) == 4) {
        add(util::goSprintf("IP:%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]));
      } else {
        add("IP:(IPv6)");
      }
    }
  }
  GENERAL_NAMES_free(alternatives);
  if (names.empty()) {
    char common[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common,
                                  sizeof common) > 0) {
      add(std::string("CN=") + common);
    }
  }
  return names.empty() ? "no names" : names;
}

// What the last TLS handshake showed of the server's certificate.
struct PeerCheck {
  bool chainRejected = false;
  std::string names;  // of the server's own certificate
  // When the chain was rejected because a certificate of it expired: when,
  // and how far from the server's own certificate it is (0: that one).
  std::string expiredAt;
  int expiredDepth = 0;
};

// "2026-01-31 23:59:59 UTC".
std::string timeText(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return "an unknown time";
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return std::string(text, n);
}

int peerCheckIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Leaves OpenSSL's verdict as it is; only notes what it saw.
int notePeer(int preverifyOk, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check =
      ssl ? static_cast<PeerCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), peerCheckIndex()))
          : nullptr;
  if (check) {
    if (!preverifyOk) check->chainRejected = true;
    if (!preverifyOk && X509_STORE_CTX_get_error(store) == X509_V_ERR_CERT_HAS_EXPIRED &&
        check->expiredAt.empty()) {
      X509* cert = X509_STORE_CTX_get_current_cert(store);
      check->expiredAt = timeText(cert ? X509_get0_notAfter(cert) : nullptr);
      check->expiredDepth = X509_STORE_CTX_get_error_depth(store);
    }
    if (X509_STORE_CTX_get_error_depth(store) == 0) {
      if (X509* cert = X509_STORE_CTX_get_current_cert(store))
        check->names = certificateNames(cert);
    }
  }
  return preverifyOk;
}

struct TrustSetup {
  TlsOptions tls;
  PeerCheck peer;
};

// Builds the trust store the way OpenSSL tools do (SSL_CERT_FILE and
// SSL_CERT_DIR replace the system defaults), or from the CA file alone.
CURLcode setupTrustStore(CURL*, void* sslContext, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  auto* setup = static_cast<TrustSetup*>(data);
  if (setup->tls.CAFile.empty()) {
    SSL_CTX_set_default_verify_paths(ctx);
  } else {
    // A fresh store: whatever the context was given by default is dropped.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(ctx, store);
    if (SSL_CTX_load_verify_locations(ctx, setup->tls.CAFile.c_str(), nullptr) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  SSL_CTX_set_ex_data(ctx, peerCheckIndex(), &setup->peer);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), notePeer);
  return CURLE_OK;
}

// Why a transfer was stopped from one of our callbacks.
enum class Abort { None, Interrupted, Stalled, TooLarge, SinkFailed, Resend };

// The bytes an exchange moved, sampled over the last stall window. An
// exchange that moves fewer than kStallFloorBytesPerSecond on average over a
// whole window is stalled: a silent server, and one that drips its answer.
class ProgressWindow {
 public:
  // Forgets the samples: the window starts again from the next one.
  void restart() { count_ = 0; }

  // Notes `moved` (all bytes so far, both ways) at `now`; true when the
  // last whole `window` moved fewer bytes than the floor.
  bool stalled(std::chrono::steady_clock::time_point now, std::uint64_t moved,
               std::chrono::seconds window) {
    if (window.count() == 0) return false;
    // Samples at least a sixteenth of the window apart: a few dozen at most.
    const auto spacing =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(window) / 16;
    if (count_ == 0 || now - samples_[last()].at >= spacing) push({now, moved});
    // The oldest sample kept is the newest one at least a window old.
    while (count_ >= 2 && samples_[(first_ + 1) % kSlots].at <= now - window) {
      first_ = (first_ + 1) % kSlots;
      --count_;
    }
    const Sample& oldest = samples_[first_];
    if (oldest.at > now - window) return false;  // not a whole window yet
    const auto floor = static_cast<std::uint64_t>(window.count()) * kStallFloorBytesPerSecond;
    return moved - oldest.moved < floor;
  }

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t moved = 0;
  };
  static constexpr std::size_t kSlots = 40;

  std::size_t last() const { return (first_ + count_ - 1) % kSlots; }
  void push(Sample sample) {
    if (count_ == kSlots) {  // cannot happen with the spacing above; keeps the oldest
      first_ = (first_ + 1) % kSlots;
      --count_;
    }
    samples_[(first_ + count_) % kSlots] = sample;
    ++count_;
  }

  std::array<Sample, kSlots> samples_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

// The state of one request while curl runs it.
struct Transfer {
  CURL* handle = nullptr;
  bool requestStarted = false;
  BodySink* sink = nullptr;
  bool sinkStarted = false;
  std::uint64_t received = 0;
  TransportLimits limits;
  ProgressWindow progress;
  Abort abort = Abort::None;
  std::string sinkError;
  const char* capVariable = kMaxAnswerBytesVariable;  // names limits.MaxAnswerBytes

  std::optional<std::uint64_t> announcedLength() const {
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0) return std::nullopt;
    return static_cast<std::uint64_t>(length);
  }
  bool tooLarge(std::uint64_t size) const {
    return limits.MaxAnswerBytes != 0 && size > limits.MaxAnswerBytes;
  }
  bool startSink() {
    if (sinkStarted) return true;
    sinkStarted = true;
    auto length = announcedLength();
    if (length && tooLarge(*length)) {
      abort = Abort::TooLarge;
      return false;
    }
    sink->start(length);
    return true;
  }
};

// curl calls this before each attempt at sending the request. A second
// attempt is a resend on a new connection (the kept-alive one died under
// it): the server may already have acted on the first, so the request fails
// instead.
int refuseResend(void* data, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(data);
  if (!transfer->requestStarted) {
    transfer->requestStarted = true;
    return CURL_PREREQFUNC_OK;
  }
  transfer->abort = Abort::Resend;
  return CURL_PREREQFUNC_ABORT;
}

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto* transfer = static_cast<Transfer*>(target);
  const std::size_t n = size * count;
  if (!transfer->startSink()) return 0;
  transfer->received += n;
  if (transfer->tooLarge(transfer->received)) {
    transfer->abort = Abort::TooLarge;
    return 0;
  }
  if (auto written = transfer->sink->write(std::string_view(data, n)); !written) {
    transfer->abort = Abort::SinkFailed;
    transfer->sinkError = written.error().text;
    return 0;
  }
  return n;
}

// Called by curl at least once a second: the interrupt and the stall check.
// Progress is counted once the request is under way (connecting has its own
// limit), in bytes moved either way.
int checkProgress(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* transfer = static_cast<Transfer*>(data);
  if (util::shouldStopForInterrupt()) {
    transfer->abort = Abort::Interrupted;
    return 1;
  }
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer == 0 && up == 0) {
    transfer->progress.restart();
    return 0;
  }
  const auto moved = static_cast<std::uint64_t>(down) + static_cast<std::uint64_t>(up);
  if (transfer->progress.stalled(std::chrono::steady_clock::now(), moved,
                                 transfer->limits.StallTimeout)) {
    transfer->abort = Abort::Stalled;
    return 1;
  }
  return 0;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
  }
  ~CurlHttpClient() override {
    if (handle_) curl_easy_cleanup(handle_);
    if (headers_) curl_slist_free_all(headers_);
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  util::Result<HttpResponse> post(const std::string& url, const std::string& contentType,
                                  const std::string& body, const TlsOptions& tls) override {
    auto status = perform(url, contentType, body, tls, collector_, true);
    if (!status) return std::unexpected(status.error());
    return HttpResponse{*status, collector_.take()};
  }

  util::Result<long> postStreaming(const std::string& url, const std::string& contentType,
                                   const std::string& body, const TlsOptions& tls,
                                   BodySink& sink) override {
    return perform(url, contentType, body, tls, sink, false);
  }

 private:
  // One exchange; `whole`: the answer is collected whole, under the lower cap.
  util::Result<long> perform(const std::string& url, const std::string& contentType,
                             const std::string& body, const TlsOptions& tls, BodySink& sink,
                             bool whole) {
    if (!handle_) {
      return util::fail(util::ErrorKind::Transport,
                        util::goSprintf("Post %q: cannot create an HTTP client", url));
    }
    trust_.tls = tls;
    trust_.peer = {};
    setHeaders(contentType);
    Transfer transfer;
    transfer.handle = handle_;
    transfer.sink = &sink;
    transfer.limits = currentTransportLimits();
    if (whole) {
      const std::uint64_t cap = transfer.limits.MaxWholeAnswerBytes;
      std::uint64_t& limit = transfer.limits.MaxAnswerBytes;
      if (cap != 0 && (limit == 0 || cap < limit)) {
        limit = cap;
        transfer.capVariable = kMaxWholeAnswerBytesVariable;
      }
      collector_.setLimit(limit);
    }
    char errorText[CURL_ERROR_SIZE] = {0};
    setOptions(url, body, transfer, errorText);

    CURLcode code = curl_easy_perform(handle_);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
      std::string reason = errorText[0] ? errorText : curl_easy_strerror(code);
      std::string text = explain(code, reason, url, transfer);
      if (transfer.abort == Abort::None) text += proxyNote(code, url);
      const bool certificate =
          transfer.abort == Abort::None && code == CURLE_PEER_FAILED_VERIFICATION;
      return util::fail(certificate ? util::ErrorKind::Tls : util::ErrorKind::Transport,
                        util::goSprintf("Post %q: %s", url, text));
    }
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      return util::fail(util::ErrorKind::Transport,
                        util::goSprintf("Post %q: %s", url, redirectRefused(status)));
    }
    if (!transfer.startSink()) {
      return util::fail(
          util::ErrorKind::Transport,
          util::goSprintf("Post %q: %s", url, explain(CURLE_WRITE_ERROR, "", url, transfer)));
    }
    return status;
  }

 private:
  void setOptions(const std::string& url, const std::string& body, Transfer& transfer,
                  char* errorText) {
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    // Handed over in place (not copied): a small body then leaves in the
    // same packet as the headers.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle_, CURLOPT_PREREQFUNCTION, refuseResend);
    curl_easy_setopt(handle_, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, checkProgress);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(handle_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle_, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(handle_, CURLOPT_TCP_KEEPINTVL, 30L);
    // curl's 0 means its own default of 300 s, not "no limit".
    const auto connect = transfer.limits.ConnectTimeout;
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS,
                     connect.count() == 0 ? static_cast<long>(INT_MAX)
                                          : static_cast<long>(connect.count() * 1000));
    // A redirect is reported, never followed: nothing goes to another place.
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "https");
    // The trust store is built in setupTrustStore, not from curl's own bundle path.
    curl_easy_setopt(handle_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle_, CURLOPT_SSL_CTX_FUNCTION, setupTrustStore);
    curl_easy_setopt(handle_, CURLOPT_SSL_CTX_DATA, &trust_);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
  }

  std::string redirectRefused(long status) const {
    char* location = nullptr;
    curl_easy_getinfo(handle_, CURLINFO_REDIRECT_URL, &location);
    return util::goSprintf(
        "the server answered HTTP %d, a redirect to %q; redirects are not followed", status,
        location ? location : "");
  }

  // The reason of a failed transfer, with what the user can do about it.
  std::string explain(CURLcode code, const std::string& reason, const std::string& url,
                      const Transfer& transfer) const {
    const std::string endpoint = endpointOf(url);
    switch (transfer.abort) {
      case Abort::Interrupted:
        return "interrupted";
      case Abort::Stalled:
        return util::goSprintf("no data from %s for %s (%s)", endpoint,
                               secondsText(transfer.limits.StallTimeout), kStallTimeoutVariable);
      case Abort::TooLarge:
        return util::goSprintf("the answer is larger than %d bytes (%s)",
                               transfer.limits.MaxAnswerBytes, transfer.capVariable);
      case Abort::SinkFailed:
        return transfer.sinkError;
      case Abort::Resend:
        return notSentAgain(endpoint);
      case Abort::None:
        break;
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // No overall time limit is set: a timeout is the connection's.
      return util::goSprintf("no connection to %s within %s (%s)", endpoint,
                             secondsText(transfer.limits.ConnectTimeout), kConnectTimeoutVariable);
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
      // An expired certificate was issued all right: the CA hint would mislead.
      if (!trust_.peer.expiredAt.empty()) return "x509: " + reason + expiryText();
      if (trust_.peer.chainRejected) return "x509: " + reason + untrustedHint();
      return util::goSprintf("x509: %s; asked for %q, the certificate is for %s", reason,
                             hostOf(endpoint),
                             trust_.peer.names.empty() ? "unknown names" : trust_.peer.names);
    }
    if (reason.find("wrong version number") != std::string::npos) {
      return util::goSprintf("%s; %s does not speak HTTPS (is it the right port?)", reason,
                             endpoint);
    }
    return reason;
  }

  std::string expiryText() const {
    if (trust_.peer.expiredDepth == 0) {
      return util::goSprintf("; the server's certificate expired on %s", trust_.peer.expiredAt);
    }
    return util::goSprintf(
        "; a CA certificate of the server's chain (%d above the server's own) expired on %s",
        trust_.peer.expiredDepth, trust_.peer.expiredAt);
  }

  // A connection that failed through a proxy of the environment says so:
  // the proxy, not the server, may be what is down or refusing.
  static std::string proxyNote(CURLcode code, const std::string& url) {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PROXY:
        break;
      default:
        return "";
    }
    auto proxy = environmentProxyFor(hostOf(endpointOf(url)), std::getenv);
    if (!proxy) return "";
    return util::goSprintf(
        " (through the proxy %s named by %s; no_proxy lists the hosts reached "
        "directly)",
        proxy->proxy, proxy->variable);
  }

  // What to do about a chain no trust anchor vouches for.
  std::string untrustedHint() const {
    if (!trust_.tls.CAFile.empty()) {
      return util::goSprintf("; no CA certificate in %s issued the server's certificate",
                             trust_.tls.CAFile);
    }
    std::string hint = "; to trust a private CA for this run, set SSL_CERT_FILE to its PEM file";
    // OpenSSL skips a missing SSL_CERT_FILE without a word: say so here.
    const char* named = std::getenv("SSL_CERT_FILE");
    struct stat info {};
    if (named != nullptr && *named != '\0' && ::stat(named, &info) != 0 && errno == ENOENT) {
      hint += util::goSprintf(" (SSL_CERT_FILE names %s, which does not exist)", named);
    }
    return hint;
  }

  static std::string notSentAgain(const std::string& endpoint) {
    return util::goSprintf(
        "the connection to %s closed after the request was sent; it is not sent again, "
        "as the server may have carried it out",
        endpoint);
  }

  void setHeaders(const std::string& contentType) {
    if (headers_ && contentType == contentType_) return;
    if (headers_) curl_slist_free_all(headers_);
    contentType_ = contentType;
    headers_ = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
    // curl would otherwise wait for a 100-continue on large bodies.
    headers_ = curl_slist_append(headers_, "Expect:");
  }

  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string contentType_;
  TrustSetup trust_;
  BodyCollector collector_;
};

}  // namespace

util::Result<void> checkCAFile(const std::string& path) {
  // A bundle of every public CA is a few hundred KiB.
  constexpr std::size_t kMaxCAFileBytes = 16 << 20;
  // A FIFO or a device is refused at once, not waited on.
  auto content = util::readRegularFile(path, kMaxCAFileBytes);
  if (!content && content.error().text == "not a regular file") {
    return util::errorf("CA file %s is not a regular file", path);
  }
  if (!content) return util::errorf("CA file %s: %s", path, content.error());
  BIO* bio = BIO_new_mem_buf(content->data(), static_cast<int>(content->size()));
  if (bio == nullptr) return util::errorf("CA file %s: out of memory", path);
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool found = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  if (!found) return util::errorf("CA file %s holds no PEM certificate", path);
  return {};
}

std::unique_ptr<HttpClient> newHttpClient() { return std::make_unique<CurlHttpClient>(); }

}  // namespace orvlib
