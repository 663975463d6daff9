// Go-style text rendering, in one place: printf-family formats extended with
// %v (a value's default text form) and %q (a quoted text), as the tool's
// messages and logs use them.
//
//   %v of a text is the text; of a list "[a b c]"; of a decoded JSON object
//   "map[k1:v1 k2:v2]" with sorted keys; of null/absent "<nil>"; of a number
//   in Go's shortest float form (1e+06, 0.5, -11).
//   %q quotes a text with Go's escapes.
// Other conversions (%s %d %x %.1s %.0f %8s %-5d ...) follow printf; %x of a
// text is the hexadecimal of its bytes.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Only the name: rendering a JSON value lives in gofmt.cpp, so this header
// (and every error and log call) does not pull in the JSON library.
namespace boost::json {
class value;
}  // namespace boost::json

namespace util {

std::string goQuote(std::string_view text);
std::string goFloat(double value);
std::string goJson(const boost::json::value& value);
std::string goList(std::span<const std::string> items);

// Types with a free function `std::string toGoValue(const T&)` (found by ADL)
// can be passed to goSprintf; %v and %s then print that text.
template <class T>
concept GoRenderable = requires(const T& t) {
  { toGoValue(t) } -> std::convertible_to<std::string>;
};

// One argument of goSprintf. Holds references: it lives only for one call.
class GoArg {
 public:
  enum class Kind { Text, Int, Uint, Float, Bool, Json, Rendered };

  GoArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  GoArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  GoArg(const char* s) : kind_(Kind::Text), text_(s) {}
  GoArg(bool b) : kind_(Kind::Bool), int_(b) {}
  template <std::signed_integral T>
  GoArg(T v) : kind_(Kind::Int), int_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) GoArg(T v) : kind_(Kind::Uint), uint_(v) {}
  GoArg(double v) : kind_(Kind::Float), float_(v) {}
  GoArg(const boost::json::value& v) : kind_(Kind::Json), json_(&v) {}
  GoArg(const std::vector<std::string>& v) : kind_(Kind::Rendered), rendered_(goList(v)) {}
  template <GoRenderable T>
  GoArg(const T& v) : kind_(Kind::Rendered), rendered_(toGoValue(v)) {}

  Kind kind() const { return kind_; }
  // The %v text of the argument.
  std::string render() const;
  std::string_view text() const { return text_; }
  std::int64_t asInt() const { return int_; }
  std::uint64_t asUint() const { return uint_; }
  double asFloat() const { return float_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  const boost::json::value* json_ = nullptr;
  std::string rendered_;
};

std::string goVsprintf(std::string_view format, std::span<const GoArg> args);

template <class... Args>
std::string goSprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return goVsprintf(format, {});
  } else {
    const GoArg list[] = {GoArg(args)...};
    return goVsprintf(format, list);
  }
}

}  // namespace util
