#include "orvanelib/transport/envelope.hpp"

#include <cmath>

#include "orvanelib/transport/jsondecode.hpp"

namespace orvlib {

namespace {

// An unset scope becomes null, but a set and empty one becomes [], so the two stay distinct on the
// wire.
boost::json::value scopeToJson(const std::optional<std::vector<ScopeMember>>& scope) {
  if (!scope) return nullptr;
  boost::json::array members;
  for (const auto& m : *scope) {
    boost::json::object o;
    o["name"] = m.Name;
    o["oid"] = m.Oid;
    o["vdom"] = m.Vdom;
    o["vdom_oid"] = m.VdomOid;
    members.push_back(std::move(o));
  }
  return members;
}

// boost::json::object keeps insertion order, so the order of these assignments is the order in the
// text. The session is a separate argument so that the masked form needs no altered copy of the
// request.
boost::json::object requestToJson(const OrvaneRequest& request, std::string_view session) {
  boost::json::object o;
  o["method"] = request.Method;
  boost::json::array params;
  for (const auto& param : request.Params) params.push_back(toJson(param));
  o["params"] = std::move(params);
  o["session"] = session;
  o["verbose"] = request.Verbose;
  o["sub fetch"] = request.SubFetch;
  return o;
}

std::string renderOptionalJson(const std::optional<boost::json::value>& value) {
  return value ? util::goJson(*value) : "<nil>";
}

std::string renderScope(const std::optional<std::vector<ScopeMember>>& scope) {
  std::vector<std::string> items;
  if (scope) {
    for (const auto& m : *scope)
      items.push_back(util::goSprintf("{%s %d %s %d}", m.Name, m.Oid, m.Vdom, m.VdomOid));
  }
  return util::goList(items);
}

}  // namespace

boost::json::object toJson(const OrvaneParam& param) {
  boost::json::object o;
  o["url"] = param.Url;
  o["data"] = param.Data;
  if (!param.Fields.empty()) {
    boost::json::array fields;
    for (const auto& f : param.Fields) fields.emplace_back(f);
    o["fields"] = std::move(fields);
  }
  o["option"] = param.Option;
  o["scope member"] = scopeToJson(param.Scope);
  if (param.Filter) o["filter"] = *param.Filter;
  // The explicit value gives both arms one type; nullptr then converts to JSON null.
  o["expand datasrc"] = param.ExpandDatasrc ? boost::json::value(*param.ExpandDatasrc) : nullptr;
  if (param.Range) o["range"] = *param.Range;
  return o;
}

std::string encodeRequest(const OrvaneRequest& request) {
  return boost::json::serialize(requestToJson(request, request.Session));
}

std::string encodeRequestMasked(const OrvaneRequest& request) {
  return boost::json::serialize(requestToJson(request, kMasked));
}

std::string renderParam(const OrvaneParam& param) {
  boost::json::array expand = param.ExpandDatasrc.value_or(boost::json::array{});
  return util::goSprintf("{%s %s %s %s %s %s %s %s}", param.Url, util::goJson(param.Data),
                         util::goList(param.Fields), param.Option, renderScope(param.Scope),
                         renderOptionalJson(param.Filter), util::goJson(expand),
                         renderOptionalJson(param.Range));
}

std::string renderRequestMasked(const OrvaneRequest& request) {
  std::vector<std::string> params;
  for (const auto& param : request.Params) params.push_back(renderParam(param));
  return util::goSprintf("{%s %s %s %d %d}", request.Method, util::goList(params), kMasked,
                         request.Verbose, request.SubFetch);
}

// With "exec" and "/a" the single params element encodes as
// {"url":"/a","data":null,"option":"","scope member":null,"expand datasrc":null}. SubFetch stays
// 0; a caller that has data sets it on Params.front() afterwards.
OrvaneRequest makeRequest(std::string method, std::string url, std::string session,
                          std::uint64_t verbose) {
  OrvaneRequest request;
  request.Method = std::move(method);
  OrvaneParam param;
  param.Url = std::move(url);
  request.Params.push_back(std::move(param));
  request.Session = std::move(session);
  request.Verbose = verbose;
  return request;
}

// Text that does not parse, or whose top level is not an object, fails before `partial` is
// written. A missing or null "result" is no error and gives an empty list.
util::Result<PostResultStruct> decodePostResult(std::string_view body, PostResultStruct* partial) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  PostResultStruct answer;
  json::Decoder decoder("PostResultStruct");
  if (!parsed->is_object()) {
    return util::errorf("json: cannot unmarshal %s into value of type PostResultStruct",
                        json::kindName(*parsed));
  }
  if (const auto* result = json::findMember(parsed->get_object(), "result");
      result && !result->is_null()) {
    if (!result->is_array()) {
      decoder.mismatch("result", *result, "[]PostResult");
    } else {
      for (const auto& element : result->get_array()) {
        PostResult item;
        if (element.is_object()) {
          const auto& o = element.get_object();
          json::Decoder inner("PostResult");
          inner.field(o, "data", item.Data);
          inner.field(o, "url", item.Url);
          // A missing or null status leaves Code at 0, which judge reads as accepted.
          if (const auto* status = json::findMember(o, "status"); status && !status->is_null()) {
            if (status->is_object()) {
              inner.field(status->get_object(), "code", item.Status.Code);
              inner.field(status->get_object(), "message", item.Status.Message);
            } else {
              inner.mismatch("status", *status, "StatusStruct");
            }
          }
          decoder.absorb(inner);
        } else if (!element.is_null()) {
          decoder.mismatch("result", element, "PostResult");
        }
        // Added even when the element was null or of the wrong type, so indexes match the server's
        // list: [5, {...}] gives two items, the first with default values and a recorded mismatch.
        answer.Result.push_back(std::move(item));
      }
    }
  }
  // Copied out before the error check, so the caller has the decoded part even when the function
  // fails.
  if (partial) *partial = answer;
  if (!decoder.ok()) return util::fail(*decoder.error());
  return answer;
}

// Rebuilt from the records alone: other members of the original answer are gone, and a status that
// was absent comes out as code 0 with an empty message.
boost::json::value toJson(const PostResultStruct& answer) {
  boost::json::array results;
  for (const auto& r : answer.Result) {
    boost::json::object o;
    o["data"] = r.Data;
    boost::json::object status;
    status["code"] = r.Status.Code;
    status["message"] = r.Status.Message;
    o["status"] = std::move(status);
    o["url"] = r.Url;
    results.push_back(std::move(o));
  }
  boost::json::object root;
  root["result"] = std::move(results);
  return root;
}

util::Result<void> judge(const StatusStruct& status) {
  if (status.Code == 0) return {};
  return std::unexpected(util::Error(status.Message, status.Code));
}

// An empty list passes, so a caller that needs a confirmed result must test for emptiness first,
// as adomLocker does.
util::Result<void> judge(const PostResultStruct& answer) {
  if (answer.Result.empty()) return {};
  return judge(answer.Result.front().Status);
}

util::Result<void> judgeAnswer(const boost::json::value& answer) {
  // "result" itself is matched exactly, as the generic decoding does.
  const auto* result = answer.is_object() ? answer.get_object().if_contains("result") : nullptr;
  if (!result || !result->is_array() || result->get_array().empty()) return {};
  const auto* status = json::findMember(result->get_array().front(), "status");
  const auto* code = status ? json::findMember(*status, "code") : nullptr;
  const auto number = code ? json::asNumber(*code) : std::nullopt;
  if (!number || *number == 0) return {};
  std::string message;
  if (const auto* m = json::findMember(*status, "message"); m && m->is_string()) {
    message = std::string(m->get_string());
  }
  const bool whole = std::trunc(*number) == *number && std::fabs(*number) < 9.2e18;
  return std::unexpected(util::Error(
      util::goSprintf("error status %v : %s", util::goFloat(*number), message),
      whole ? std::optional<std::int64_t>(static_cast<std::int64_t>(*number)) : std::nullopt));
}

util::Result<void> judgeQuery(const StatusStruct& status) {
  if (status.Code == 0) return {};
  return std::unexpected(util::Error(
      util::goSprintf("error status %d : %s", status.Code, status.Message), status.Code));
}

}  // namespace orvlib
