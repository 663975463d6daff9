/*
 * Parses the request body once, in the constructor, and fills the Call from it; logLine later
 * reads the same parsed body. Members that are absent or of the wrong shape do not make the
 * envelope invalid.
 */
#include "envelope.hpp"

namespace sim {

namespace json = boost::json;

Envelope::Envelope(std::string_view path, int remotePort, const std::string& text)
    : path_(path), remotePort_(remotePort), text_(text) {
  json::error_code ec;
  body_ = parseJson(text, ec);
  valid_ = !ec && body_.is_object();
  // The Call keeps its defaults here, so valid() has to be checked before call() is used.
  if (!valid_) return;
  const auto& object = body_.get_object();
  call_.method = textOf(object, "method");
  call_.session = textOf(object, "session");
  call_.verbose = countOf(object, "verbose").value_or(0);
  const auto* params = object.if_contains("params");
  if (params != nullptr && params->is_array() && !params->get_array().empty() &&
      params->get_array()[0].is_object()) {
    call_.param = &params->get_array()[0].get_object();
    call_.url = textOf(*call_.param, "url");
    if (const auto* data = call_.param->if_contains("data")) call_.data = *data;
  }
}

json::object Envelope::logLine() const {
  json::object line{{"path", path_}, {"port", remotePort_}, {"raw", text_}};
  if (!valid_) return line;
  const auto* params = body_.get_object().if_contains("params");
  line["method"] = call_.method;
  line["url"] = call_.url;
  // The whole params array is logged, although the Call is filled from its first element alone;
  // absent params are logged as null.
  line["params"] = params != nullptr ? *params : json::value();
  line["session"] = call_.session;
  line["verbose"] = call_.verbose;
  return line;
}

}  // namespace sim
