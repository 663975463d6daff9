// The JSON-RPC request envelope and the generic answer shapes.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace orvlib {

struct ScopeMember {
  std::string Name;
  std::uint32_t Oid = 0;
  std::string Vdom;
  std::uint32_t VdomOid = 0;
};

// One element of "params". Members are written in field order; "data",
// "option", "scope member" and "expand datasrc" are always written (null or
// "" when unset), "fields", "filter" and "range" only when set.
struct OrvaneParam {
  std::string Url;
  boost::json::value Data;  // null when the call has no data
  std::vector<std::string> Fields;
  std::string Option;
  std::optional<std::vector<ScopeMember>> Scope;
  std::optional<boost::json::value> Filter;
  std::optional<boost::json::array> ExpandDatasrc;
  std::optional<boost::json::value> Range;
};

struct OrvaneRequest {
  std::string Method;
  std::vector<OrvaneParam> Params;
  std::string Session;
  std::uint64_t Verbose = 0;
  std::uint64_t SubFetch = 0;
};

// Shown in place of every secret in logs and errors.
inline constexpr std::string_view kMasked = "*****";

// Compact JSON, members in field order.
boost::json::object toJson(const OrvaneParam& param);
std::string encodeRequest(const OrvaneRequest& request);
// The same text with the session string replaced by "*****", for logs.
std::string encodeRequestMasked(const OrvaneRequest& request);
// The "%v" rendering of the record (field values in braces), session masked.
std::string renderRequestMasked(const OrvaneRequest& request);
std::string renderParam(const OrvaneParam& param);

// A request with one params element with the url and no data.
OrvaneRequest makeRequest(std::string method, std::string url, std::string session,
                          std::uint64_t verbose = 0);

struct StatusStruct {
  std::int64_t Code = 0;
  std::string Message;
};

struct PostResult {
  boost::json::value Data;
  StatusStruct Status;
  std::string Url;
};

struct PostResultStruct {
  std::vector<PostResult> Result;
};

// Decodes an answer into the generic result list. Wrong-typed members are
// skipped and reported as the (first) error, the rest still decoded; the
// partially decoded value is available through `partial` when given.
util::Result<PostResultStruct> decodePostResult(std::string_view body,
                                                PostResultStruct* partial = nullptr);

// The judge of every answer: the status of the first result decides. A code
// other than 0 is a refusal: the error's text is the server's message and it
// carries the code. No first result means nothing was refused.
util::Result<void> judge(const StatusStruct& status);
util::Result<void> judge(const PostResultStruct& answer);
// The same for an answer kept as JSON (the status members matched without
// regard to letter case; a missing or non-numeric code is no refusal). The error text
// is the listing form "error status <code> : <message>", the code in Go's %v
// number form.
util::Result<void> judgeAnswer(const boost::json::value& answer);
// judge for queries: the refusal's text is "error status <code> : <message>".
util::Result<void> judgeQuery(const StatusStruct& status);

// The record form of a generic answer again as JSON (for the callers that
// re-read the first result's data into typed records).
boost::json::value toJson(const PostResultStruct& answer);

}  // namespace orvlib
