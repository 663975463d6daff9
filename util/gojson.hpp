// Go's encoding/json text of a decoded JSON value, for logs that show a
// record as the server's own tools would print it.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace util {

// Compact JSON with the members of every object in alphabetical order
// (numbers and escapes in Go's encoding/json form).
std::string goJsonEncode(const boost::json::value& value);
// Go-like name of a decoded JSON value's type: "string", "float64", "bool",
// "[]interface {}", "map[string]interface {}", and "<nil>" for null or a
// missing member.
std::string_view goTypeName(const boost::json::value* value);

}  // namespace util
