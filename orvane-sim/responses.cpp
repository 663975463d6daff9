/*
 * Writes a route's answer or a fault's action into the HTTP response. A JSON object is set as a
 * whole; a StreamedBody is pulled piece by piece through a Feeder, which httplib calls while it
 * sends, after the handler has returned. What a provider reads is therefore static or owned by its
 * closure, apart from the exchange's stop signal, which must outlive the sending. Waits go through
 * that signal, and one that is cut short ends the exchange instead of sending more.
 */
#include "responses.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "sockets.hpp"

namespace sim {

namespace json = boost::json;

namespace {

StreamedBody textStream(std::string text, std::string contentType = "application/json") {
  // The text sits in shared memory and not in the closure itself, so the returned view stays valid
  // when the closure is copied or moved.
  auto owned = std::make_shared<const std::string>(std::move(text));
  StreamedBody body;
  body.contentType = std::move(contentType);
  body.length = owned->size();
  body.next = [owned, done = false]() mutable -> std::string_view {
    if (done) return {};
    done = true;
    return *owned;
  };
  return body;
}

StreamedBody toStream(Answer answer) {
  if (auto* object = std::get_if<json::object>(&answer))
    return textStream(json::serialize(*object));
  return std::get<StreamedBody>(std::move(answer));
}

// Hands a stream to the connection in slices of at most `limit` bytes, with
// `interval` between two slices.
class Feeder {
 public:
  enum class Step { Wrote, End, Failed };

  Feeder(StreamedBody body, std::size_t limit, std::chrono::milliseconds interval, StopSignal& stop)
      : body_(std::move(body)), limit_(limit), interval_(interval), stop_(stop) {}

  // Writes one slice per call and fetches a new piece once the last is used up; an empty piece is
  // the end. With limit 1 and the text "{}", successive calls write "{", write "}" and return End.
  Step writeNext(httplib::DataSink& sink) {
    while (pending_.empty()) {
      pending_ = body_.next();
      if (pending_.empty()) return Step::End;
    }
    // The wait comes before each slice but the first, so neither the start nor the end of the body
    // is held back.
    if (started_ && interval_.count() > 0 && !stop_.sleep(interval_)) return Step::Failed;
    started_ = true;
    std::size_t n = std::min(limit_, pending_.size());
    if (!sink.write(pending_.data(), n)) return Step::Failed;
    pending_.remove_prefix(n);
    return Step::Wrote;
  }

 private:
  StreamedBody body_;
  std::size_t limit_;
  std::chrono::milliseconds interval_;
  StopSignal& stop_;
  std::string_view pending_;
  bool started_ = false;
};

void sendStream(Exchange& exchange, StreamedBody body, std::size_t limit,
                std::chrono::milliseconds interval) {
  // Type and length are read before body is moved into the feeder.
  std::string type = body.contentType;
  std::optional<std::size_t> length = body.length;
  auto feeder = std::make_shared<Feeder>(std::move(body), limit, interval, exchange.stop);
  if (length) {
    // A body that ends before its announced length breaks the exchange.
    exchange.response.set_content_provider(
        *length, type, [feeder](std::size_t, std::size_t, httplib::DataSink& sink) {
          return feeder->writeNext(sink) == Feeder::Step::Wrote;
        });
    return;
  }
  exchange.response.set_chunked_content_provider(type,
                                                 [feeder](std::size_t, httplib::DataSink& sink) {
                                                   switch (feeder->writeNext(sink)) {
                                                     case Feeder::Step::Wrote:
                                                       return true;
                                                     case Feeder::Step::End:
                                                       // Writes the closing chunk, without which the client
                                                       // could not tell the end from a broken connection.
                                                       sink.done();
                                                       return true;
                                                     case Feeder::Step::Failed:
                                                       break;
                                                   }
                                                   return false;
                                                 });
}

void sendStreamAfterDelay(Exchange& exchange, StreamedBody body, std::size_t limit,
                          std::chrono::milliseconds interval) {
  // When the delay is cut short, pause has already dropped the connection, so nothing is sent.
  if (pause(exchange, body.delay)) sendStream(exchange, std::move(body), limit, interval);
}

// `size` bytes: the start of a successful answer whose data is a string, a
// filler, and the end of the answer, so that a body large enough is valid
// JSON. Nothing of it is held in memory beyond one filler block.
StreamedBody oversizedBody(std::string_view url, std::size_t size) {
  static const std::string kFiller(64 * 1024, 'A');
  static const std::string kTail = "\"}]}";
  auto head = std::make_shared<std::string>(json::serialize(ok(url, "")));
  head->resize(head->size() - kTail.size());  // ends with `"data":"`
  const std::size_t headLength = std::min(head->size(), size);
  // The tail is used only if head and tail both fit. With a head of 60 bytes, size 100 gives 60 of
  // head, 36 of filler and 4 of tail; size 62 gives the head and 2 of filler, and size 50 just a
  // cut head.
  const std::size_t tailStart = size >= head->size() + kTail.size() ? size - kTail.size() : size;
  StreamedBody body;
  body.length = size;
  // The count of bytes produced selects the part; once it reaches size, piece stays empty and ends
  // the stream. The views point into the shared head or the static strings, so they outlast the
  // call.
  body.next = [head, headLength, tailStart, size, produced = std::size_t{0}]() mutable {
    std::string_view piece;
    if (produced < headLength) {
      piece = std::string_view(*head).substr(produced, headLength - produced);
    } else if (produced < tailStart) {
      piece = std::string_view(kFiller).substr(0, std::min(kFiller.size(), tailStart - produced));
    } else if (produced < size) {
      piece = std::string_view(kTail).substr(produced - tailStart);
    }
    produced += piece.size();
    return piece;
  };
  return body;
}

// Headers announcing 4096 bytes, then the start of an answer, then the end
// of the connection: the client gets a cut body.
void sendTruncated(httplib::Response& response) {
  response.set_content_provider(
      4096, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // The first call writes 21 bytes; httplib then asks for more from offset 21, and the
        // refusal makes it give up with the announced length unmet.
        if (offset != 0) return false;
        static constexpr std::string_view kStart = R"({"result":[{"status":)";
        sink.write(kStart.data(), kStart.size());
        return true;
      });
}

json::object statusFault(const Fault& fault, std::string_view url) {
  std::int64_t code = -1;
  if (const auto* c = fault.entry.if_contains("code"); c != nullptr && c->is_number()) {
    json::error_code ec;
    code = c->to_number<std::int64_t>(ec);
    // A number that is not exactly an integer, such as 1.5, gives -1 like a missing code.
    if (ec) code = -1;
  }
  const auto* data = fault.entry.if_contains("data");
  return answer(code, textOf(fault.entry, "message"), url, data ? *data : json::value());
}

// What a drip sends: the entry's own reply, else the call's answer.
StreamedBody dripBody(const Fault& fault, std::optional<Answer> routeAnswer) {
  if (const auto* reply = fault.entry.if_contains("reply")) {
    return textStream(json::serialize(*reply));
  }
  if (routeAnswer) return toStream(std::move(*routeAnswer));
  return textStream(json::serialize(answer(-6, "Invalid url", "")));
}

void sendRedirect(httplib::Response& response, const Fault& fault) {
  // A 307 has the client repeat the same method and body at the new location.
  response.status = fault.httpStatus.value_or(307);
  if (auto location = textOf(fault.entry, "location"); !location.empty()) {
    response.set_header("Location", location);
  }
  if (fault.entry.contains("body")) {
    std::string type = textOf(fault.entry, "content_type");
    response.set_content(textOf(fault.entry, "body"), type.empty() ? "text/html" : type);
  }
}

}  // namespace

// Returns false when the stop signal cuts the wait short; the connection is dropped by then and
// the caller must not answer. Zero and negative durations return true at once.
bool pause(Exchange& exchange, std::chrono::milliseconds duration) {
  if (duration.count() <= 0 || exchange.stop.sleep(duration)) return true;
  dropConnections(exchange.serverPort, exchange.remotePort);
  return false;
}

void sendAnswer(Exchange& exchange, Answer answer) {
  if (auto* object = std::get_if<json::object>(&answer)) {
    exchange.response.set_content(json::serialize(*object), "application/json");
    return;
  }
  // SIZE_MAX lets each piece go out whole, and the zero interval adds no waits between them.
  sendStreamAfterDelay(exchange, std::get<StreamedBody>(std::move(answer)), SIZE_MAX,
                       std::chrono::milliseconds(0));
}

// The fault's delay and apply are not read here, so they have to be dealt with before the call.
// routeAnswer is used only by a drip whose entry has neither "size" nor "reply".
void sendFault(Exchange& exchange, const Fault& fault, std::string_view url,
               std::optional<Answer> routeAnswer) {
  auto& response = exchange.response;
  // Set first so that it holds for the actions below; a redirect without it falls back to 307, and
  // an unknown action overwrites it with 500.
  if (fault.httpStatus) response.status = *fault.httpStatus;
  switch (fault.action) {
    case FaultAction::Status:
      sendAnswer(exchange, statusFault(fault, url));
      return;
    case FaultAction::Reply: {
      const auto* reply = fault.entry.if_contains("reply");
      // An entry without "reply" answers with the JSON text null.
      response.set_content(json::serialize(reply ? *reply : json::value()), "application/json");
      return;
    }
    case FaultAction::Raw: {
      std::string type = textOf(fault.entry, "content_type");
      response.set_content(textOf(fault.entry, "body"), type.empty() ? "text/plain" : type);
      return;
    }
    case FaultAction::Close:
      dropConnections(exchange.serverPort, exchange.remotePort);
      return;
    case FaultAction::Truncate:
      sendTruncated(response);
      return;
    case FaultAction::Hang:
      holdConnection(exchange.serverPort, exchange.remotePort, exchange.stop);
      return;
    case FaultAction::Drip: {
      // "size" drips a generated body of that length in place of the answer
      // (long enough to outlast any client limit); "bytes" per step.
      auto size = countOf(fault.entry, "size");
      StreamedBody body =
          size ? oversizedBody(url, *size) : dripBody(fault, std::move(routeAnswer));
      // At least 1, since slices of 0 bytes would never get through the body. With "bytes" 10 and
      // an interval of 100 ms, a 35-byte text goes out as 10, 10, 10 and 5 with three waits, 300
      // ms in all.
      const std::size_t step = std::max<std::size_t>(countOf(fault.entry, "bytes").value_or(1), 1);
      sendStreamAfterDelay(exchange, std::move(body), step, fault.interval);
      return;
    }
    case FaultAction::Redirect:
      sendRedirect(response, fault);
      return;
    case FaultAction::Oversized: {
      StreamedBody body = oversizedBody(url, countOf(fault.entry, "size").value_or(0));
      const auto* chunked = fault.entry.if_contains("chunked");
      // Without a length sendStream takes the chunked path, so the client is not told the size in
      // advance.
      if (chunked != nullptr && chunked->is_bool() && chunked->get_bool()) body.length.reset();
      sendStream(exchange, std::move(body), SIZE_MAX, std::chrono::milliseconds(0));
      return;
    }
    case FaultAction::EndSession:  // answered by the routes
    case FaultAction::Unknown:
      break;
  }
  response.status = 500;
  response.set_content("orvane-sim: unknown fault action " + fault.actionName, "text/plain");
}

}  // namespace sim
