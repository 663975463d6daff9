// The HTTPS client behind every exchange. Abstract so that the JSON-RPC and
// session logic can be tested with a fake; the real one is libcurl.
#pragma once

#include <memory>
#include <string>

#include "util/error.hpp"

namespace orvlib {

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

struct TlsOptions {
  std::string CABundle;  // extra trusted certificates (PEM), added to the system store
  bool Insecure = false;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // POSTs `body` with the given content type. A failure's text follows Go's
  // form: `Post "<url>": <reason>`, with "x509: " before certificate problems.
  virtual util::Result<HttpResponse> Post(const std::string& url, const std::string& contentType,
                                          const std::string& body, const TlsOptions& tls) = 0;
};

// The default client: one libcurl handle for the whole run, so sequential
// requests to one server share one connection. The trust store is OpenSSL's
// default (SSL_CERT_FILE / SSL_CERT_DIR honoured) plus TlsOptions::CABundle.
std::unique_ptr<HttpClient> NewHttpClient();

}  // namespace orvlib
