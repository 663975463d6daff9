#include "orvanelib/backup/backup.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <memory>

#include "orvanelib/backup/received_config.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/interrupt.hpp"

namespace orvlib {

namespace {

// ASCII-only folding: "Status" and "STATUS" match, since 'T' is 84 and becomes 84 - 65 + 97 = 116,
// which is 't'. Other bytes must be identical.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Streaming decoder of the proxy reply. The reply carries every configuration
// of a batch, so it is decoded straight into the records with no JSON tree in
// between; each "response" text goes where the `Policy` puts it (a
// configuration written to disk as it arrives).
//
// Decoding follows the generic rules: a value of the wrong kind for its field
// is skipped (a null leaves the field as it is, a null list empties it), an
// array element of the wrong kind becomes an empty record, a repeated member
// replaces the earlier one.
template <class Policy>
class BackupReplyHandler {
 public:
  using Element = typename Policy::Element;
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit BackupReplyHandler(Policy policy) : policy_(std::move(policy)) {}

  // The reply's first result ("data" list, "status"), when it has one.
  bool hasResult = false;
  std::vector<Element> data;
  BackupStatus resultStatus;

  // Whether the parser stopped inside a "response" text at `end`, the end of
  // the piece it was given, with every character of it handed over as plain
  // text (nothing held: no escape, no partial character). The next piece's
  // leading Base64 can then go to the configuration without the parser,
  // which holds nothing it would need from it.
  bool responseOpenAt(const char* end) const {
    return inString_ && stringTarget_ == StringTarget::Response && responseEnd_ == end;
  }
  void forgetResponseEnd() { responseEnd_ = nullptr; }
  Element& current() { return data.back(); }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    const Slot slot = slotOfValue();
    switch (slot) {
      case Slot::Root:
        stack_.push_back(Ctx::Top);
        break;
      case Slot::FirstResult:
        resetFirstResult();
        stack_.push_back(Ctx::ResultElem);
        break;
      case Slot::DataElem:
        data.push_back(policy_.newElement());
        stack_.push_back(Ctx::Backup);
        break;
      case Slot::Status:
        stack_.push_back(Ctx::Status);
        break;
      case Slot::ResultStatus:
        stack_.push_back(Ctx::ResultStatus);
        break;
      default:
        skipWrongKind(slot);
        break;
    }
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return leaveContainer(); }

  bool on_array_begin(boost::json::error_code&) {
    Slot slot = slotOfValue();
    switch (slot) {
      case Slot::Result:
        clearResults();
        resultCount_ = 0;
        stack_.push_back(Ctx::ResultArr);
        break;
      case Slot::Data:
        data.clear();
        stack_.push_back(Ctx::DataArr);
        break;
      default:
        skipWrongKind(slot);
        break;
    }
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) { return leaveContainer(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    // A key may be split over two writes: "resp" arrives through on_key_part and "onse" here, and
    // only the joined name is looked up.
    key_.append(s.data(), s.size());
    pending_ = slotOfKey(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    appendString(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    appendString(s);
    // Ends the text before the target is reset, and only for a "response" that was a string. For a
    // null or absent one, the sink calls end in finish.
    if (stringTarget_ == StringTarget::Response) policy_.endResponse(current());
    stringTarget_ = StringTarget::None;
    inString_ = false;
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    Slot slot = slotOfValue();
    if (slot == Slot::Code) {
      current().Status.Code = i;
    } else if (slot == Slot::ResultCode) {
      resultStatus.Code = i;
    } else {
      wrongKind(slot);
    }
    return true;
  }
  // Above the int64 range, or not an integer: not a valid code either.
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) {
    wrongKind(slotOfValue());
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) {
    wrongKind(slotOfValue());
    return true;
  }
  bool on_bool(bool, boost::json::error_code&) {
    wrongKind(slotOfValue());
    return true;
  }
  bool on_null(boost::json::error_code&) {
    Slot slot = slotOfValue();
    if (slot == Slot::Result) clearResults();
    if (slot == Slot::Data) data.clear();
    if (slot == Slot::FirstResult) resetFirstResult();
    if (slot == Slot::DataElem) data.push_back(policy_.newElement());
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  enum class Ctx { Top, ResultArr, ResultElem, DataArr, Backup, Status, ResultStatus, Skip };
  enum class Slot {
    None,
    Root,
    Result,
    FirstResult,
    OtherResult,
    Data,
    DataElem,
    Response,
    Status,
    Target,
    Code,
    Message,
    ResultStatus,
    ResultCode,
    ResultMessage
  };

  // Which field the value that starts now belongs to. Called once per value.
  Slot slotOfValue() {
    Slot slot = Slot::None;
    if (stack_.empty()) {
      slot = Slot::Root;
    } else {
      switch (stack_.back()) {
        case Ctx::ResultArr:
          // The first element sees a count of 0 and is kept; the second sees 1 and becomes
          // OtherResult, which matches no case in the callbacks, so it is passed over whole.
          slot = resultCount_++ == 0 ? Slot::FirstResult : Slot::OtherResult;
          break;
        case Ctx::DataArr:
          slot = Slot::DataElem;
          break;
        case Ctx::Skip:
          slot = Slot::None;
          break;
        default:
          slot = pending_;
          break;
      }
    }
    pending_ = Slot::None;
    return slot;
  }

  Slot slotOfKey(std::string_view key) const {
    if (stack_.empty()) return Slot::None;
    switch (stack_.back()) {
      case Ctx::Top:
        if (equalFold(key, "result")) return Slot::Result;
        break;
      case Ctx::ResultElem:
        if (equalFold(key, "data")) return Slot::Data;
        if (equalFold(key, "status")) return Slot::ResultStatus;
        break;
      case Ctx::ResultStatus:
        if (equalFold(key, "code")) return Slot::ResultCode;
        if (equalFold(key, "message")) return Slot::ResultMessage;
        break;
      case Ctx::Backup:
        if (equalFold(key, "response")) return Slot::Response;
        if (equalFold(key, "status")) return Slot::Status;
        if (equalFold(key, "target")) return Slot::Target;
        break;
      case Ctx::Status:
        if (equalFold(key, "code")) return Slot::Code;
        if (equalFold(key, "message")) return Slot::Message;
        break;
      default:
        break;
    }
    return Slot::None;
  }

  // A scalar, or a list, where a record or a different scalar belongs.
  void wrongKind(Slot slot) {
    if (slot == Slot::FirstResult) resetFirstResult();
    if (slot == Slot::DataElem) data.push_back(policy_.newElement());
    // Lets the policy tell a "response" of the wrong type from one that is missing: DiskPolicy
    // forwards it to notText, TextPolicy ignores it.
    if (slot == Slot::Response) policy_.wrongResponse(current());
  }
  // A container where something else belongs: noted, then passed over whole.
  void skipWrongKind(Slot slot) {
    wrongKind(slot);
    // Inside Skip, a nested container gets Slot::None and pushes another Skip, so each end
    // callback has its own entry to pop.
    stack_.push_back(Ctx::Skip);
  }
  bool leaveContainer() {
    stack_.pop_back();
    return true;
  }

  void appendString(boost::json::string_view s) {
    if (!inString_) {
      inString_ = true;
      Slot slot = slotOfValue();
      switch (slot) {
        case Slot::Response:
          stringTarget_ = StringTarget::Response;
          policy_.restartResponse(current());
          break;
        case Slot::Target:
          stringTarget_ = StringTarget::Target;
          current().Target.clear();
          break;
        case Slot::Message:
          stringTarget_ = StringTarget::Message;
          current().Status.Message.clear();
          break;
        case Slot::ResultMessage:
          stringTarget_ = StringTarget::ResultMessage;
          resultStatus.Message.clear();
          break;
        default:
          wrongKind(slot);
          stringTarget_ = StringTarget::None;
          break;
      }
    }
    switch (stringTarget_) {
      case StringTarget::Response:
        policy_.appendResponse(current(), std::string_view(s.data(), s.size()));
        // The parser's own copies (escaped text) are never the input's end.
        if (!s.empty()) responseEnd_ = s.data() + s.size();
        break;
      case StringTarget::Target:
        current().Target.append(s.data(), s.size());
        break;
      case StringTarget::Message:
        current().Status.Message.append(s.data(), s.size());
        break;
      case StringTarget::ResultMessage:
        resultStatus.Message.append(s.data(), s.size());
        break;
      case StringTarget::None:
        break;
    }
  }

  void clearResults() {
    hasResult = false;
    data.clear();
    resultStatus = {};
  }
  void resetFirstResult() {
    hasResult = true;
    data.clear();
    resultStatus = {};
  }

  enum class StringTarget { None, Response, Target, Message, ResultMessage };

  Policy policy_;
  std::vector<Ctx> stack_;
  Slot pending_ = Slot::None;
  std::size_t resultCount_ = 0;
  std::string key_;
  bool inString_ = false;
  StringTarget stringTarget_ = StringTarget::None;
  const char* responseEnd_ = nullptr;  // of the last "response" part handed over
};

}  // namespace

namespace {

boost::json::parse_options replyParseOptions() {
  boost::json::parse_options options;
  // Configurations are stored byte for byte, whatever their encoding.
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  return options;
}

// Responses written to disk as they arrive; with a stage, the digest and the
// writes of a reply's configurations are done beside the receiving thread.
struct DiskPolicy {
  using Element = ProxyAnswer;
  std::string folder;
  std::shared_ptr<util::BlockStage> stage;
  Element newElement() { return Element{std::make_shared<ReceivedConfig>(folder, stage), {}, {}}; }
  void restartResponse(Element& e) { e.Response->restart(); }
  void appendResponse(Element& e, std::string_view piece) { e.Response->append(piece); }
  void endResponse(Element& e) { e.Response->end(); }
  void wrongResponse(Element& e) { e.Response->notText(); }
};

}  // namespace

struct ProxyReplySink::Parser {
  Parser(std::string folder, bool beside)
      : json(replyParseOptions(),
             DiskPolicy{std::move(folder),
                        beside ? std::make_shared<util::BlockStage>() : nullptr}) {}
  boost::json::basic_parser<BackupReplyHandler<DiskPolicy>> json;
  bool malformed = false;
  bool responseOpen = false;  // see BackupReplyHandler::responseOpenAt
};

ProxyReplySink::ProxyReplySink(std::string folder, const std::atomic<bool>* cancel, bool beside)
    : parser_(std::make_unique<Parser>(std::move(folder), beside)), cancel_(cancel) {}

// Defined here, where Parser is a complete type, as the unique_ptr needs that to delete it.
ProxyReplySink::~ProxyReplySink() = default;

void ProxyReplySink::start(std::optional<std::uint64_t>) {}

util::Result<void> ProxyReplySink::write(std::string_view piece) {
  if (cancel_ != nullptr && cancel_->load()) return util::fail("stopped");
  // A body found not well-formed decodes to nothing; the rest is still read,
  // so the exchange itself ends as usual.
  if (parser_->malformed) return {};
  auto& handler = parser_->json.handler();
  // The bulk of a configuration's Base64 goes to its file directly; the
  // parser sees the rest of the piece from the first other character on.
  if (parser_->responseOpen) {
    piece.remove_prefix(handler.current().Response->appendBase64Run(piece));
    if (piece.empty()) return {};
  }
  handler.forgetResponseEnd();
  boost::json::error_code ec;
  std::size_t used = parser_->json.write_some(true, piece.data(), piece.size(), ec);
  if (ec || used != piece.size()) {
    parser_->malformed = true;
    parser_->responseOpen = false;
    handler.data.clear();  // their files go now
    return {};
  }
  parser_->responseOpen = handler.responseOpenAt(piece.data() + piece.size());
  return {};
}

std::vector<ProxyAnswer> ProxyReplySink::finish() {
  boost::json::error_code ec;
  if (!parser_->malformed) parser_->json.write_some(false, nullptr, 0, ec);
  auto& handler = parser_->json.handler();
  std::vector<ProxyAnswer> answers;
  if (!parser_->malformed && !ec && parser_->json.done() && handler.hasResult) {
    answers = std::move(handler.data);
    status_ = handler.resultStatus;
  }
  handler.data.clear();
  // An answer without a "response" text is an empty configuration.
  for (ProxyAnswer& answer : answers) answer.Response->end();
  return answers;
}

namespace {

// describe only controls the DEBUG lines. The request is the same either way, so the body that is
// sent and the request that is logged agree for the same arguments.
OrvaneRequest buildBackupRequest(const std::string& session, std::span<const AdomDeviceTuple> batch,
                                 bool describe) {
  boost::json::array targets;
  for (const auto& device : batch) {
    if (device.ConnStatus == "up") {
      if (describe) log().debug("Query scope: %s(%s)", device.Devicename, device.Adom);
      // Adom "lab" and Devicename "edge1" give "/adom/lab/device/edge1". A status other than
      // exactly "up" leaves the device out.
      targets.emplace_back(util::goSprintf("/adom/%s/device/%s", device.Adom, device.Devicename));
    } else if (describe) {
      log().debug("Device connection for %s(%s) is %s, skipping", device.Devicename, device.Adom,
                  device.ConnStatus);
    }
  }
  // boost::json::object keeps insertion order; the keys go in sorted order,
  // as a key-to-value table is written.
  boost::json::object data;
  data["action"] = "get";
  data["resource"] = kBackupResource;
  data["target"] = std::move(targets);

  OrvaneRequest request;
  request.Method = "exec";
  OrvaneParam param;
  param.Url = std::string(kProxyUrl);
  param.Data = std::move(data);
  request.Params.push_back(std::move(param));
  request.Session = session;
  return request;
}

}  // namespace

std::string backupRequestBody(const std::string& session, std::span<const AdomDeviceTuple> batch) {
  return encodeRequest(buildBackupRequest(session, batch, false));
}

void describeBackupRequest(const std::string& session, std::span<const AdomDeviceTuple> batch) {
  OrvaneRequest request = buildBackupRequest(session, batch, true);
  if (log().enabled(util::Level::Trace)) {
    log().trace("Request %v \n %s", renderParam(request.Params.front()),
                encodeRequestMasked(request));
  }
}

BackupFetch fetchBackups(OrvaneClient& client, const std::string& body, const std::string& folder,
                         const std::atomic<bool>* cancel, bool beside) {
  BackupFetch fetch;
  // After an interrupt only the clean-up still reaches the server.
  if (util::shouldStopForInterrupt()) {
    fetch.answers = util::errorf("interrupted by %s", util::interruptSignalName());
    return fetch;
  }
  ProxyReplySink sink(folder, cancel, beside);
  auto status = exchangeIntoUnlogged(client, "/jsonrpc", body, sink);
  if (!status) {
    fetch.answers = std::unexpected(status.error());
    return fetch;
  }
  fetch.answers = sink.finish();
  fetch.status = sink.resultStatus();
  return fetch;
}

void logFetchFailure(const BackupFetch& fetch) {
  if (fetch.answers) return;
  // A failure of the exchange itself has its own line first.
  const util::Error& error = fetch.answers.error();
  if (error.is(util::ErrorKind::Transport) || error.is(util::ErrorKind::Tls)) {
    logExchangeFailure(error);
  }
  log().error("Send failed: %s", fetch.answers.error());
}

}  // namespace orvlib
