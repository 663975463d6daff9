/*
 * Builds the proxy request for a batch of devices, sends it and turns the reply into backup
 * records. The reply is decoded by events: the parser calls a handler, which keeps a stack of the
 * open containers and the slot of the last key, and from these two decides where a value goes.
 * VxrBackup ties the steps together: request, encoding, exchange, decoding, then the release of
 * the raw body. The handler keeps its position between callbacks, so each body gets a parser of
 * its own.
 */
#include "orvanelib/backup.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <limits>

#include "orvanelib/liblog.hpp"

namespace orvlib {

OrvaneRequest backupRequest(const std::string& session, std::span<const AdomDeviceTuple> batch) {
  boost::json::array targets;
  for (const auto& device : batch) {
    // The comparison is exact, so "Up" or an empty status also counts as not connected. If no
    // device passes, the target list stays empty and the request is still built.
    if (device.ConnStatus == "up") {
      log().debug("Query scope: %s(%s)", device.Devicename, device.Adom);
      targets.emplace_back(util::goSprintf("/adom/%s/device/%s", device.Adom, device.Devicename));
    } else {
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

namespace {

// Folds only the ASCII letters A to Z and needs no locale: 'R' is 82, and 82 - 65 + 97 gives 114,
// which is 'r'. Bytes outside that range must match exactly.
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
// of a batch, so it is decoded straight into the records: the configuration
// texts are copied once, from the body into `Response`, with no JSON tree in
// between.
//
// Decoding follows the generic rules: a value of the wrong kind for its field
// is skipped (a null leaves the field as it is, a null list empties it), an
// array element of the wrong kind becomes an empty record, a repeated member
// replaces the earlier one.
class BackupReplyHandler {
 public:
  // basic_parser requires these four limits from its handler. The largest size_t value means that
  // no text or container is refused for its size; the depth limit is set separately in
  // decodeBackupResult.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  BackupResultStruct out;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    // Each branch pushes exactly one context, because on_object_end pops one without looking.
    // Inside Skip a value gets Slot::None, so nested containers push further Skips and the stack
    // stays balanced.
    switch (slotOfValue()) {
      case Slot::Root:
        stack_.push_back(Ctx::Top);
        break;
      case Slot::FirstResult:
        resetFirstResult();
        stack_.push_back(Ctx::ResultElem);
        break;
      case Slot::DataElem:
        data().emplace_back();
        stack_.push_back(Ctx::Backup);
        break;
      case Slot::Status:
        stack_.push_back(Ctx::Status);
        break;
      default:
        stack_.push_back(Ctx::Skip);
        break;
    }
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    stack_.pop_back();
    return true;
  }

  bool on_array_begin(boost::json::error_code&) {
    Slot slot = slotOfValue();
    switch (slot) {
      case Slot::Result:
        // A second "result" list starts over: the old records go and the count returns to 0, so
        // that its first element is again taken as FirstResult.
        out.Result.clear();
        resultCount_ = 0;
        stack_.push_back(Ctx::ResultArr);
        break;
      case Slot::Data:
        data().clear();
        stack_.push_back(Ctx::DataArr);
        break;
      default:
        wrongKind(slot);
        stack_.push_back(Ctx::Skip);
        break;
    }
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) {
    stack_.pop_back();
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(s.data(), s.size());
    // The slot is settled here, while the top of the stack is still the object that holds the key;
    // the value that follows picks it up through slotOfValue.
    pending_ = slotOfKey(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    appendString(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    // Also runs for an empty string, so "response":"" still clears the field. The target is
    // dropped only after this last piece is stored.
    appendString(s);
    stringTarget_ = nullptr;
    inString_ = false;
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    Slot slot = slotOfValue();
    if (slot == Slot::Code) {
      // Slot::Code arises only inside a status object within a data element, so current() has a
      // record to refer to.
      current().Status.Code = i;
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
    if (slot == Slot::Result) out.Result.clear();
    if (slot == Slot::Data) data().clear();
    if (slot == Slot::FirstResult) resetFirstResult();
    if (slot == Slot::DataElem) data().emplace_back();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  enum class Ctx { Top, ResultArr, ResultElem, DataArr, Backup, Status, Skip };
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
    Message
  };

  // Which field the value that starts now belongs to. Called once per value.
  Slot slotOfValue() {
    Slot slot = Slot::None;
    if (stack_.empty()) {
      slot = Slot::Root;
    } else {
      switch (stack_.back()) {
        case Ctx::ResultArr:
          // The count advances with every element, whatever its kind: in [5,{...}] the number is
          // the first result, reset to empty, and the object becomes OtherResult and is skipped.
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
    if (slot == Slot::DataElem) data().emplace_back();
  }

  void appendString(boost::json::string_view s) {
    if (!inString_) {
      inString_ = true;
      // slotOfValue has side effects: it counts result elements and uses up pending_. Calling it
      // for the first piece only keeps a text that arrives in three pieces from being counted as
      // three values.
      Slot slot = slotOfValue();
      switch (slot) {
        case Slot::Response:
          stringTarget_ = &current().Response;
          break;
        case Slot::Target:
          stringTarget_ = &current().Target;
          break;
        case Slot::Message:
          stringTarget_ = &current().Status.Message;
          break;
        default:
          wrongKind(slot);
          stringTarget_ = nullptr;
          break;
      }
      // Cleared once per value, so a repeated member replaces the earlier text while the later
      // pieces of the same text still append.
      if (stringTarget_) stringTarget_->clear();
    }
    if (stringTarget_) stringTarget_->append(s.data(), s.size());
  }

  void resetFirstResult() {
    out.Result.resize(1);
    out.Result[0] = BackupDataStruct{};
  }
  std::vector<BackupStruct>& data() { return out.Result.front().Data; }
  BackupStruct& current() { return out.Result.front().Data.back(); }

  std::vector<Ctx> stack_;
  Slot pending_ = Slot::None;
  std::size_t resultCount_ = 0;
  std::string key_;
  bool inString_ = false;
  // Points into the newest record while one of its texts is arriving. No record is added in the
  // middle of a text, so growth of the vector cannot leave it dangling.
  std::string* stringTarget_ = nullptr;
};

}  // namespace

BackupResultStruct decodeBackupResult(std::string_view body) {
  boost::json::parse_options options;
  // Configurations are stored byte for byte, whatever their encoding.
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  boost::json::basic_parser<BackupReplyHandler> parser(options);
  boost::json::error_code ec;
  // The first argument, false, declares the body complete, so a cut-off text is an error. Bytes
  // left after the document, as in "{} x", show up as a smaller used count.
  std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || used != body.size()) return {};  // not well-formed: nothing is decoded
  return std::move(parser.handler().out);
}

util::Result<std::vector<BackupStruct>> VxrBackup(OrvaneClient& client,
                                                  std::span<const AdomDeviceTuple> batch) {
  OrvaneRequest request = backupRequest(client.Session, batch);
  std::string body = encodeRequest(request);
  if (log().enabled(util::Level::Trace)) {
    log().trace("Request %v \n %s", renderParam(request.Params.front()),
                encodeRequestMasked(request));
  }

  auto answer = exchange(client, "/jsonrpc", std::move(body));
  if (!answer) {
    log().error("Send failed: %s", answer.error());
    return std::unexpected(answer.error());
  }
  // Decode the body and let it go before the caller works on the configurations.
  BackupResultStruct reply = decodeBackupResult(*answer);
  answer = {};
  if (reply.Result.empty()) return std::vector<BackupStruct>{};
  // Devices that were not "up" have no target in the request, so the list is not parallel to
  // batch; match the records to devices by their Target.
  return std::move(reply.Result.front().Data);
}

}  // namespace orvlib
