// Decoding of a JSON-RPC request body into the Call the routes see, and the
// request log line that records it.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "sim.hpp"

namespace sim {

// Built in place and never moved: `call.param` points into `body`.
class Envelope {
 public:
  Envelope(std::string_view path, int remotePort, const std::string& text);
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  // False when the body is not a JSON object.
  bool valid() const { return valid_; }
  const Call& call() const { return call_; }
  // The request log's line: "path", "port", "raw", and for a JSON object
  // "method", "url", "params", "session", "verbose". Built on demand: the
  // log may be off.
  boost::json::object logLine() const;

 private:
  std::string_view path_;
  int remotePort_;
  std::string_view text_;  // the request body, which outlives the envelope
  boost::json::value body_;
  bool valid_ = false;
  Call call_;
};

}  // namespace sim
