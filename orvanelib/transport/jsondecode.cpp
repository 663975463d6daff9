#include "orvanelib/transport/jsondecode.hpp"

#include <cmath>
#include <limits>

namespace orvlib::json {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // Folding works byte by byte and never changes the length, so names of unequal size cannot
  // match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative arguments other than EOF, which a plain char above
    // 0x7F can be; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

util::Result<boost::json::value> parse(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(body, ec);
  if (ec) {
    // An empty body gets the wording of Go's encoding/json instead of boost's own message.
    if (body.empty()) return util::fail("unexpected end of JSON input");
    return util::fail(ec.message());
  }
  return value;
}

const boost::json::value* findMember(const boost::json::object& object, std::string_view name) {
  // The hashed lookup must come first: with both "ID" and "id" present, asking for "id" has to
  // give the second even though the scan below would stop at "ID". The pointer returned refers
  // into the object and is valid only while that object lives unchanged.
  if (auto it = object.find(name); it != object.end()) return &it->value();
  for (const auto& member : object) {
    if (equalFold(member.key(), name)) return &member.value();
  }
  return nullptr;
}

const boost::json::value* findMember(const boost::json::value& value, std::string_view name) {
  // A value that is not an object looks the same to the caller as an object without the member.
  if (!value.is_object()) return nullptr;
  return findMember(value.get_object(), name);
}

std::optional<double> asNumber(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case boost::json::kind::double_:
      return value.get_double();
    default:
      return std::nullopt;
  }
}

std::string_view kindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

void Decoder::mismatch(std::string_view name, const boost::json::value& found,
                       std::string_view type) {
  if (error_) return;
  std::string what(kindName(found));
  if (auto number = asNumber(found)) what += " " + util::goFloat(*number);
  error_ = util::goSprintf("json: cannot unmarshal %s into field %s.%s of type %s", what, record_,
                           name, type);
}

util::Result<void> Decoder::result() const {
  if (error_) return util::fail(*error_);
  return {};
}

void Decoder::field(const boost::json::object& object, std::string_view name, std::string& out) {
  const auto* member = findMember(object, name);
  if (!member || member->is_null()) return;
  if (member->is_string()) {
    out = std::string(member->get_string());
  } else {
    mismatch(name, *member, "string");
  }
}

void Decoder::field(const boost::json::object& object, std::string_view name, std::int64_t& out) {
  const auto* member = findMember(object, name);
  if (!member || member->is_null()) return;
  if (member->is_int64()) {
    out = member->get_int64();
  } else if (member->is_uint64() &&
             member->get_uint64() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(member->get_uint64());
  } else if (member->is_double() && std::trunc(member->get_double()) == member->get_double() &&
             std::fabs(member->get_double()) < 9.2e18) {
    out = static_cast<std::int64_t>(member->get_double());
  } else {
    mismatch(name, *member, "int64");
  }
}

void Decoder::field(const boost::json::object& object, std::string_view name, std::uint64_t& out) {
  const auto* member = findMember(object, name);
  if (!member || member->is_null()) return;
  if (member->is_uint64()) {
    out = member->get_uint64();
  } else if (member->is_int64() && member->get_int64() >= 0) {
    out = static_cast<std::uint64_t>(member->get_int64());
  } else if (member->is_double() && std::trunc(member->get_double()) == member->get_double() &&
             member->get_double() >= 0 && member->get_double() < 1.8e19) {
    // The bound stays below 2^64, about 1.845e19, for the same reason as in the signed overload.
    out = static_cast<std::uint64_t>(member->get_double());
  } else {
    mismatch(name, *member, "uint64");
  }
}

void Decoder::field(const boost::json::object& object, std::string_view name, std::uint32_t& out) {
  std::uint64_t wide = out;
  const auto* member = findMember(object, name);
  if (!member || member->is_null()) return;
  // A scratch decoder reuses the 64-bit rules, and its error is discarded so that the message
  // names uint32 rather than uint64. 4294967296 passes the inner decode but exceeds the 32-bit
  // maximum, so it is reported and `out` stays untouched.
  Decoder inner(record_);
  inner.field(object, name, wide);
  if (!inner.ok() || wide > std::numeric_limits<std::uint32_t>::max()) {
    mismatch(name, *member, "uint32");
    return;
  }
  out = static_cast<std::uint32_t>(wide);
}

void Decoder::field(const boost::json::object& object, std::string_view name, bool& out) {
  const auto* member = findMember(object, name);
  if (!member || member->is_null()) return;
  if (member->is_bool()) {
    out = member->get_bool();
  } else {
    mismatch(name, *member, "bool");
  }
}

void Decoder::field(const boost::json::object& object, std::string_view name, double& out) {
  const auto* member = findMember(object, name);
  if (!member || member->is_null()) return;
  if (auto number = asNumber(*member)) {
    out = *number;
  } else {
    mismatch(name, *member, "float64");
  }
}

void Decoder::field(const boost::json::object& object, std::string_view name,
                    boost::json::value& out) {
  // Accepts every kind, so it never reports a mismatch, and unlike the typed overloads it copies
  // an explicit null over the previous value.
  if (const auto* member = findMember(object, name)) out = *member;
}

}  // namespace orvlib::json
