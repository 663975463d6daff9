// A scripted HttpClient for unit tests: records every POST and answers from a
// queue (an answer body, or a failure text).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "log_capture.hpp"
#include "orvanelib/transport/client.hpp"
#include "orvanelib/transport/http.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace testing_support {

struct RecordedPost {
  std::string url;
  std::string contentType;
  std::string body;
};

class FakeHttp : public orvlib::HttpClient {
 public:
  struct Failure {
    std::string text;
  };
  using Answer = std::variant<std::string, Failure>;

  void answer(std::string body) { answers_.emplace_back(std::move(body)); }
  void failWith(std::string text) { answers_.emplace_back(Failure{std::move(text)}); }

  util::Result<orvlib::HttpResponse> post(const std::string& url, const std::string& contentType,
                                          const std::string& body,
                                          const orvlib::TlsOptions&) override {
    posts.push_back({url, contentType, body});
    if (answers_.empty()) return util::fail("Post \"" + url + "\": no scripted answer");
    Answer next = std::move(answers_.front());
    answers_.pop_front();
    if (auto* failure = std::get_if<Failure>(&next)) return util::fail(failure->text);
    return orvlib::HttpResponse{200, std::get<std::string>(next)};
  }

  std::vector<RecordedPost> posts;

 private:
  std::deque<Answer> answers_;
};

// A fixture with a client wired to a FakeHttp and the library's log captured
// in `logText` at TRACE. The previous logger is restored afterwards.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    client.Config.Auth = &auth;
    client.Config.HTTPCon = &http;
    client.Config.FwTarget = auth.Hostname;
    client.Session = "sess-secret";
  }

  FakeHttp http;
  orvlib::Auth auth = orvlib::newAuth("10.0.0.1:443", "admin", "pw");
  orvlib::OrvaneClient client;
  CapturedLog captured;
  std::string& logText = captured.text;
};

}  // namespace testing_support
