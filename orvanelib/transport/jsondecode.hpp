// Decoding rules for the server's answers, shared by every typed decoder:
// member names match without regard to letter case (an exact match wins),
// unknown members are ignored, a missing member leaves the field empty, and a
// member of the wrong JSON type is skipped and reported while the others are
// still decoded.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orvlib::json {

// Parses a whole body generically. Numbers keep boost's kinds; callers that
// need Go's "numbers are doubles" view use asNumber().
util::Result<boost::json::value> parse(std::string_view body);

// The member named `name`, matched exactly or else case-insensitively.
const boost::json::value* findMember(const boost::json::object& object, std::string_view name);
const boost::json::value* findMember(const boost::json::value& value, std::string_view name);

// Any JSON number as a double; nullopt for other kinds.
std::optional<double> asNumber(const boost::json::value& value);

// Collects the first decoding error of a typed decode.
class Decoder {
 public:
  explicit Decoder(std::string record) : record_(std::move(record)) {}

  void field(const boost::json::object& object, std::string_view name, std::string& out);
  void field(const boost::json::object& object, std::string_view name, std::int64_t& out);
  void field(const boost::json::object& object, std::string_view name, std::uint64_t& out);
  void field(const boost::json::object& object, std::string_view name, std::uint32_t& out);
  void field(const boost::json::object& object, std::string_view name, bool& out);
  void field(const boost::json::object& object, std::string_view name, double& out);
  void field(const boost::json::object& object, std::string_view name, boost::json::value& out);

  // Reports a member of the wrong type: "json: cannot unmarshal <kind> into
  // field <record>.<name> of type <type>".
  void mismatch(std::string_view name, const boost::json::value& found, std::string_view type);
  // Takes over the first error of a nested record's decoder.
  void absorb(const Decoder& inner) {
    if (!error_ && inner.error_) error_ = inner.error_;
  }
  bool ok() const { return !error_; }
  const std::optional<std::string>& error() const { return error_; }
  util::Result<void> result() const;

 private:
  std::string record_;
  std::optional<std::string> error_;
};

std::string_view kindName(const boost::json::value& value);

}  // namespace orvlib::json
