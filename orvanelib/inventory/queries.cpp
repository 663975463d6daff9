#include "orvanelib/inventory/queries.hpp"

#include <algorithm>
#include <optional>

#include "orvanelib/inventory/record_filter.hpp"
#include "orvanelib/transport/jsondecode.hpp"

namespace orvlib {

namespace {

// The answers of these queries hold one-element arrays: the first element of
// the answer's list fills it and the rest is ignored. A member that is not a
// list is reported like any wrong-typed member.
const boost::json::object* firstResultObject(const boost::json::object& root,
                                             json::Decoder& decoder, std::string_view type) {
  // A missing or null "result", an empty list and a null first element all return nullptr without
  // a report, so the caller keeps its default values. A wrong kind also returns nullptr but goes
  // to the decoder, which makes the final result() fail.
  const auto* result = json::findMember(root, "result");
  if (!result || result->is_null()) return nullptr;
  if (!result->is_array()) {
    decoder.mismatch("result", *result, type);
    return nullptr;
  }
  const auto& list = result->get_array();
  if (list.empty() || list[0].is_null()) return nullptr;
  if (!list[0].is_object()) {
    decoder.mismatch("result", list[0], type);
    return nullptr;
  }
  return &list[0].get_object();
}

// The object member `name`, or nullptr when missing or null; another kind is
// reported.
const boost::json::object* objectMember(const boost::json::object& object, std::string_view name,
                                        json::Decoder& decoder, std::string_view type) {
  const auto* member = json::findMember(object, name);
  if (!member || member->is_null()) return nullptr;
  if (!member->is_object()) {
    decoder.mismatch(name, *member, type);
    return nullptr;
  }
  return &member->get_object();
}

// There are three outcomes: an error for a wrong kind, a success holding nullptr for JSON null,
// and a success holding the object. Callers test the Result first and the pointer second. The
// pointer reaches into `parsed`, which has to stay alive while it is used.
util::Result<const boost::json::object*> rootObject(const boost::json::value& parsed,
                                                    std::string_view type) {
  if (parsed.is_null()) return nullptr;
  if (!parsed.is_object()) {
    return util::errorf("json: cannot unmarshal %s into value of type %s", json::kindName(parsed),
                        type);
  }
  return &parsed.get_object();
}

util::Result<ORVStatusAnswer> decodeORVStatus(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto root = rootObject(*parsed, "ORVStatus_res");
  if (!root) return std::unexpected(root.error());
  ORVStatusAnswer out;
  // A body that is just null decodes to an answer with default values, not to an error.
  if (!*root) return out;
  json::Decoder decoder("ORVStatus_res");
  decoder.field(**root, "id", out.Id);
  if (const auto* first = firstResultObject(**root, decoder, "[1]ORVStatusResult")) {
    ORVStatusResult& r = out.Result[0];
    decoder.field(*first, "url", r.Url);
    // "status" and "data" are read independently, so a refusal that carries no data still gets its
    // code and message into the answer for judgeQuery.
    if (const auto* status = objectMember(*first, "status", decoder, "StatusStruct")) {
      decoder.field(*status, "code", r.Status.Code);
      decoder.field(*status, "message", r.Status.Message);
    }
    if (const auto* data = objectMember(*first, "data", decoder, "ORVStatusData")) {
      decoder.field(*data, "Hostname", r.Data.Hostname);
      decoder.field(*data, "Platform Full Name", r.Data.Platform);
      decoder.field(*data, "Serial Number", r.Data.Serial);
      decoder.field(*data, "Build", r.Data.Build);
      decoder.field(*data, "Max Number of Admin Domains", r.Data.MaxAdom);
      decoder.field(*data, "Major", r.Data.Major);
      decoder.field(*data, "Minor", r.Data.Minor);
      decoder.field(*data, "Patch", r.Data.Patch);
    }
  }
  // Asked last, after every field had its turn. One wrong-typed member fails the whole answer, and
  // the partly filled `out` is dropped.
  if (auto error = decoder.result(); !error) return std::unexpected(error.error());
  return out;
}

// Follows the same steps as decodeORVStatus but reads no "status" member. An answer without "data"
// is a success whose name and platform keep their defaults.
util::Result<DeviceStatusAnswer> decodeDeviceStatus(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto root = rootObject(*parsed, "DeviceStatus_res");
  if (!root) return std::unexpected(root.error());
  DeviceStatusAnswer out;
  if (!*root) return out;
  json::Decoder decoder("DeviceStatus_res");
  decoder.field(**root, "id", out.Id);
  if (const auto* first = firstResultObject(**root, decoder, "[1]DeviceStatusResult")) {
    if (const auto* data = objectMember(*first, "data", decoder, "DeviceStatusData")) {
      decoder.field(*data, "name", out.Result[0].Data.Name);
      decoder.field(*data, "platform_str", out.Result[0].Data.Platform);
    }
  }
  if (auto error = decoder.result(); !error) return std::unexpected(error.error());
  return out;
}

// Setting the filter relies on makeRequest returning at least one entry in Params, since front()
// of an empty list is undefined. The session is read from the client on each call, so a request
// should be built right before it is sent.
OrvaneRequest getRequest(const OrvaneClient& client, std::string url, std::uint64_t verbose,
                         bool filtered) {
  OrvaneRequest request = makeRequest("get", std::move(url), client.Session, verbose);
  if (filtered) request.Params.front().Filter = productFilter();
  return request;
}

}  // namespace

// The value is [["restricted_prds", "==", "vos"]]: an outer list holding one condition of three
// parts. The two ADOM queries send it; the status and device queries do not.
boost::json::value productFilter() {
  return boost::json::array{boost::json::array{"restricted_prds", "==", "vos"}};
}

// JSON null is a success that leaves `out` as it was. On a wrong-typed member the other fields are
// still read into `out` before the error is returned, which decodeAdomResult depends on to keep
// partly readable records.
util::Result<void> decodeAdom(const boost::json::value& value, AdomStruct& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return util::errorf("json: cannot unmarshal %s into value of type AdomStruct",
                        json::kindName(value));
  }
  const auto& o = value.get_object();
  json::Decoder decoder("AdomStruct");
  decoder.field(o, "oid", out.Oid);
  decoder.field(o, "name", out.Name);
  decoder.field(o, "mode", out.Mode);
  decoder.field(o, "os_ver", out.OsVer);
  decoder.field(o, "mr", out.Mr);
  decoder.field(o, "workspace_mode", out.Workspace);
  return decoder.result();
}

// Fills `out` as far as it can and reports one error at the end, so `out` is usable even after a
// failure; adomsOf builds on that. Elements are appended to out.Result without clearing it, so
// pass a fresh struct.
util::Result<void> decodeAdomResult(const boost::json::value& value, AdomResultStruct& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return util::errorf("json: cannot unmarshal %s into value of type AdomResultStruct",
                        json::kindName(value));
  }
  // Errors come from two places: decodeAdom has its own decoder for each record, while the one
  // below covers the surrounding lists. The first record error wins, because the outer decoder's
  // result is noted after the loops, even if its mismatch came earlier in the answer.
  std::optional<util::Error> firstError;
  auto note = [&](util::Error error) {
    if (!firstError) firstError = std::move(error);
  };
  json::Decoder decoder("AdomResultStruct");
  const auto* result = json::findMember(value.get_object(), "result");
  if (result && !result->is_null()) {
    if (!result->is_array()) {
      decoder.mismatch("result", *result, "[]AdomDataStruct");
    } else {
      for (const auto& element : result->get_array()) {
        // One item is appended for each element, even a null or wrong-typed one, so positions in
        // out.Result match the answer. With [null, {...}] the first item is empty and the second
        // holds the data.
        AdomDataStruct item;
        if (element.is_object()) {
          const auto* data = json::findMember(element.get_object(), "data");
          if (data && !data->is_null()) {
            if (!data->is_array()) {
              decoder.mismatch("data", *data, "[]AdomStruct");
            } else {
              for (const auto& adom : data->get_array()) {
                // An entry that is not an object names no ADOM: it is
                // reported and left out rather than kept as an empty name.
                if (!adom.is_object()) {
                  if (!adom.is_null()) decoder.mismatch("data", adom, "AdomStruct");
                  continue;
                }
                AdomStruct record;
                // The record is kept even when one of its members has the wrong type: an ADOM with
                // a readable name and a bad "mr" stays in the list, and the error is only noted.
                if (auto error = decodeAdom(adom, record); !error) note(error.error());
                item.Data.push_back(std::move(record));
              }
            }
          }
        } else if (!element.is_null()) {
          decoder.mismatch("result", element, "AdomDataStruct");
        }
        out.Result.push_back(std::move(item));
      }
    }
  }
  if (auto error = decoder.result(); !error) note(error.error());
  if (firstError) return std::unexpected(*firstError);
  return {};
}

// Only the first result's ADOMs are returned. An empty list can mean no results, no "data" or no
// entries, so a caller who needs to know whether the query was accepted has to check the status
// itself.
std::vector<AdomStruct> adomsOf(const PostResultStruct& answer) {
  AdomResultStruct typed;
  // Wrong-typed members are left empty; the rest of the list is still usable.
  (void)decodeAdomResult(toJson(answer), typed);
  if (typed.Result.empty()) return {};
  return std::move(typed.Result.front().Data);
}

// Uses the same path as GetORVStatus but with verbose 0, and returns the general answer undecoded
// by field and unjudged.
util::Result<PostResultStruct> GetInfo(OrvaneClient& client) {
  auto body = sendRequest(client, getRequest(client, "/sys/status", 0, false));
  if (!body) return util::errorf("impossible to send request: %s", body.error());
  auto answer = decodePostResult(*body);
  if (!answer) return util::errorf("cannot unmarshal response: %s", answer.error());
  return answer;
}

util::Result<ORVStatusAnswer> GetORVStatus(OrvaneClient& client) {
  auto body = sendRequest(client, getRequest(client, "/sys/status", 1, false));
  if (!body) return util::errorf("cannot send request: %s", body.error());
  auto status = decodeORVStatus(*body);
  if (!status) return util::errorf("unmarshal error: %s", status.error());
  // Judged after decoding, because the status is part of the decoded answer. Index 0 needs no size
  // check: decodeORVStatus writes the same element of a default-built answer, so it exists even
  // when the server sent no result.
  if (auto verdict = judgeQuery(status->Result[0].Status); !verdict) {
    return std::unexpected(verdict.error());
  }
  return status;
}

// Success means that the request was sent and the answer decoded. The server's own status stays
// inside the answer; GetAcceptedAdoms adds that check.
util::Result<PostResultStruct> GetAdoms(OrvaneClient& client) {
  auto body = sendRequest(client, getRequest(client, "/dvmdb/adom", 1, true));
  if (!body) return util::errorf("cannot send request: %s", body.error());
  auto answer = decodePostResult(*body);
  if (!answer) return util::errorf("unmarshal error: %s", answer.error());
  return answer;
}

util::Result<PostResultStruct> GetAcceptedAdoms(OrvaneClient& client) {
  auto answer = GetAdoms(client);
  // Transport and decode errors pass through unchanged. An answer without results has no status to
  // judge and is returned as a success, so callers must still expect an empty Result.
  if (!answer || answer->Result.empty()) return answer;
  if (auto verdict = judgeQuery(answer->Result.front().Status); !verdict) {
    return std::unexpected(verdict.error());
  }
  return answer;
}

util::Result<PostResultStruct> GetAdomInfo(OrvaneClient& client, const std::string& adom) {
  auto body = sendRequest(client, getRequest(client, "/dvmdb/adom/" + adom, 1, true));
  if (!body) return util::errorf("cannot send request: %s", body.error());
  auto answer = decodePostResult(*body);
  if (!answer) return util::errorf("unmarshal error: %s", answer.error());
  return answer;
}

namespace {

// A device-list answer parsed as it arrives (under the cap of the answers
// read as they arrive): the body is not held beside its tree. Device lists are large and read once,
// so the tree lives in a few big blocks instead of many small ones. Bytes that are not UTF-8 inside
// a text are kept as they are: a device name is used, not judged.
class TreeCollector final : public BodySink {
 public:
  TreeCollector() : parser_({}, parseOptions()) {}
  void start(std::optional<std::uint64_t>) override {
    parser_.reset(boost::json::make_shared_resource<boost::json::monotonic_resource>());
    failed_ = false;
  }
  util::Result<void> write(std::string_view piece) override {
    // An answer that is not JSON is still read to its end.
    if (failed_) return {};
    boost::system::error_code ec;
    parser_.write(piece.data(), piece.size(), ec);
    if (ec) failed_ = true;
    return {};
  }
  // The answer's tree; null when it is not JSON.
  boost::json::value finish() {
    boost::system::error_code ec;
    if (!failed_) parser_.finish(ec);
    if (failed_ || ec) return boost::json::value(nullptr);
    return parser_.release();
  }

 private:
  static boost::json::parse_options parseOptions() {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    return options;
  }
  boost::json::stream_parser parser_;
  bool failed_ = false;
};

// The same, keeping only some members of each device record.
class FilterCollector final : public BodySink {
 public:
  explicit FilterCollector(std::span<const std::string_view> members) : parser_(members) {}
  void start(std::optional<std::uint64_t>) override { parser_.reset(); }
  util::Result<void> write(std::string_view piece) override {
    (void)parser_.write(piece);  // a text that is not JSON is still read to its end
    return {};
  }
  boost::json::value finish() { return parser_.finish(); }

 private:
  FilteredListParser parser_;
};

}  // namespace

util::Result<boost::json::value> ListDeviceInAdomKeeping(
    OrvaneClient& client, const std::string& adom, std::span<const std::string_view> members) {
  FilterCollector body(members);
  auto sent = sendRequestInto(
      client, getRequest(client, "/dvmdb/adom/" + adom + "/device", 1, false), body);
  if (!sent) return util::errorf("impossible to send request: %s", sent.error());
  return body.finish();
}

util::Result<boost::json::value> ListDeviceInAdom(OrvaneClient& client, const std::string& adom) {
  TreeCollector body;
  body.start(std::nullopt);
  auto sent = sendRequestInto(
      client, getRequest(client, "/dvmdb/adom/" + adom + "/device", 1, false), body);
  if (!sent) return util::errorf("impossible to send request: %s", sent.error());
  // An answer that is not JSON is not an error here: the caller finds no
  // device list in the null value.
  return body.finish();
}

util::Result<DeviceList> ListDeviceRowsInAdom(OrvaneClient& client, const std::string& adom) {
  // The answer is read as it arrives: no body is held, and its reading
  // overlaps the server's sending.
  DeviceListReader reader(adom);
  auto sent = sendRequestInto(
      client, getRequest(client, "/dvmdb/adom/" + adom + "/device", 1, false), reader);
  if (!sent) return util::errorf("impossible to send request: %s", sent.error());
  return reader.finish();
}

// A success says nothing about whether the device was found: no status is read, and an answer
// without data leaves name and platform at their defaults.
util::Result<DeviceStatusAnswer> GetDeviceStatus(OrvaneClient& client, const std::string& device) {
  auto body = sendRequest(client, getRequest(client, "/dvmdb/device/" + device, 0, false));
  if (!body) return util::errorf("cannot send request: %s", body.error());
  auto status = decodeDeviceStatus(*body);
  if (!status) return util::errorf("unmarshal error: %s", status.error());
  return status;
}

}  // namespace orvlib
