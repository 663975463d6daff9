/*
 * Sends HTTPS POSTs through one libcurl handle kept between calls, so a connection can be reused.
 * Post sets the options, runs the transfer and turns curl's result into a response or an error
 * text. While it runs, curl calls back to fill the trust store and to collect the body. The
 * handle, header list and TLS options are shared by successive calls, so one client must not serve
 * two threads at once.
 */
#include "orvanelib/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <mutex>

#include "util/gofmt.hpp"

namespace orvlib {

namespace {

// curl may call this many times for one body. Returning anything but the byte count given aborts
// the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Builds the trust store the way OpenSSL tools do (SSL_CERT_FILE and
// SSL_CERT_DIR replace the system defaults), then adds the extra bundle.
CURLcode setupTrustStore(CURL*, void* sslContext, void* options) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  const auto* tls = static_cast<const TlsOptions*>(options);
  SSL_CTX_set_default_verify_paths(ctx);
  // A bundle that cannot be loaded ends the connection attempt with this code, which
  // isCertificateProblem does not match, so the error carries no "x509: " prefix.
  if (!tls->CABundle.empty() &&
      SSL_CTX_load_verify_locations(ctx, tls->CABundle.c_str(), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

bool isCertificateProblem(CURLcode code) { return code == CURLE_PEER_FAILED_VERIFICATION; }

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
  }
  ~CurlHttpClient() override {
    // The handle goes first because it still points at the header list.
    if (handle_) curl_easy_cleanup(handle_);
    if (headers_) curl_slist_free_all(headers_);
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  util::Result<HttpResponse> Post(const std::string& url, const std::string& contentType,
                                  const std::string& body, const TlsOptions& tls) override {
    if (!handle_) return util::fail(util::goSprintf("Post %q: cannot create an HTTP client", url));
    // The handle keeps a pointer to these options for its callback, so they are copied into a
    // member that outlives the call.
    tls_ = tls;
    setHeaders(contentType);
    HttpResponse response;
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    // curl does not copy the body, so it must stay unchanged until the transfer ends; the explicit
    // size lets it contain NUL bytes.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &response.Body);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    // Redirects are followed, but one leading to plain http fails the transfer.
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // The trust store is built in setupTrustStore, not from curl's own bundle path.
    curl_easy_setopt(handle_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle_, CURLOPT_SSL_CTX_FUNCTION, setupTrustStore);
    curl_easy_setopt(handle_, CURLOPT_SSL_CTX_DATA, &tls_);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, tls.Insecure ? 0L : 1L);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, tls.Insecure ? 0L : 2L);

    CURLcode code = curl_easy_perform(handle_);
    // errorText is local to this call, and the handle must not keep a pointer to it.
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
      std::string reason = errorText[0] ? errorText : curl_easy_strerror(code);
      if (isCertificateProblem(code)) reason = "x509: " + reason;
      return util::fail(util::goSprintf("Post %q: %s", url, reason));
    }
    // An HTTP error status is still a success here: a 500 comes back with its body for the caller
    // to judge.
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &response.Status);
    return response;
  }

 private:
  void setHeaders(const std::string& contentType) {
    // The list is rebuilt only when the content type changes. After a rebuild the handle points at
    // the freed list until Post sets CURLOPT_HTTPHEADER, so this must run before that.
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
  TlsOptions tls_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient() { return std::make_unique<CurlHttpClient>(); }

}  // namespace orvlib
