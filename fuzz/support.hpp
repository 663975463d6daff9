// Pieces shared by the fuzz targets: a library logger that formats every
// message (so the rendering of server data runs) and writes nowhere, and an
// HTTPS client that answers each request with the next scripted body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/transport/client.hpp"
#include "orvanelib/transport/http.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/log.hpp"

namespace fuzzing {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void quietLibraryLog() {
  static util::Logger logger{"zuvedur"};
  static const bool configured = [] {
    logger.setLevel(util::Level::Trace);
    logger.setWriter([](std::string_view) {});
    return true;
  }();
  (void)configured;
  orvlib::setLogger(logger);
}

// The input as up to `limit` answer bodies separated by NUL bytes (which
// JSON text never holds); the last piece takes the rest.
inline std::deque<std::string> splitAnswers(std::string_view input, std::size_t limit) {
  std::deque<std::string> pieces;
  while (pieces.size() + 1 < limit) {
    auto nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    pieces.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  pieces.emplace_back(input);
  return pieces;
}

class ScriptedHttp final : public orvlib::HttpClient {
 public:
  explicit ScriptedHttp(std::deque<std::string> answers) : answers_(std::move(answers)) {}

  util::Result<orvlib::HttpResponse> post(const std::string& url, const std::string&,
                                          const std::string&, const orvlib::TlsOptions&) override {
    if (answers_.empty()) return util::fail("Post \"" + url + "\": EOF");
    orvlib::HttpResponse response{200, std::move(answers_.front())};
    answers_.pop_front();
    return response;
  }

 private:
  std::deque<std::string> answers_;
};

// A logged-in client whose exchanges are answered by `http`.
struct ScriptedClient {
  explicit ScriptedClient(std::deque<std::string> answers) : http(std::move(answers)) {
    quietLibraryLog();
    client.Config.Auth = &auth;
    client.Config.HTTPCon = &http;
    client.Config.FwTarget = auth.Hostname;
    client.Session = "fuzz-session";
  }
  ScriptedClient(const ScriptedClient&) = delete;

  orvlib::Auth auth = orvlib::newAuth("127.0.0.1:443", "admin", "pw");
  ScriptedHttp http;
  orvlib::OrvaneClient client;
};

}  // namespace fuzzing
