/*
 * Renders values and printf-like formats as text in Go's style. goVsprintf walks the format,
 * splits each conversion into a Spec and hands it with the next argument to formatOne, which
 * either pads ready-made text or rebuilds a printf spec for fmt::sprintf. Ready-made text comes
 * from GoArg::render, which draws on goFloat and goJson; goQuote adds quotes and escapes. Nothing
 * is kept between calls, but a GoArg may point at the caller's text or JSON value, so those must
 * stay alive until the call returns.
 */
#include "gofmt.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/utf8.hpp"

namespace util {

namespace {

// Decides what goQuote copies as it stands. Control characters, the soft hyphen, the byte order
// mark and the line and paragraph separators are invisible or break a line, so they are escaped
// instead.
bool isPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0xFEFF || (r >= 0x2028 && r <= 0x2029)) return false;
  return true;
}

// Go's %v shortest form (%g with the shortest digits): %e when the exponent
// is below -4 or at least 6, as in 1e+06.
std::string formatShortestFloat(double value) {
  // NaN and the infinities must leave here: their to_chars text has no 'e', so the exponent search
  // below would hand std::stoi something that is not a number.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string scientific(buf, sci.ptr);
  // The exponent is read back from the shortest scientific text, sign included: 1234567 gives
  // "1.234567e+06", so 6, and stays scientific, while 123456 gives 5 and is printed again as
  // "123456".
  int exponent = std::stoi(scientific.substr(scientific.find('e') + 1));
  if (exponent < -4 || exponent >= 6) return scientific;
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// One parsed conversion, kept as the pieces of its source text so that they can be joined again
// into a printf spec. For "%-8.3f" the flags are "-", the width "8", the precision ".3" and the
// verb 'f'.
struct Spec {
  std::string flags;
  std::string width;
  std::string precision;  // including the '.'
  char verb = 0;
};

// Applies flags, width and precision to text that is already rendered, whatever the original verb
// was; the verb is replaced by 's'. A bare conversion returns the text without a trip through fmt.
std::string applyTextSpec(const Spec& spec, const std::string& text) {
  if (spec.flags.empty() && spec.width.empty() && spec.precision.empty()) return text;
  return fmt::sprintf("%" + spec.flags + spec.width + spec.precision + "s", text);
}

std::string hexOf(std::string_view bytes, bool upper) {
  static const char* lower = "0123456789abcdef";
  static const char* upperDigits = "0123456789ABCDEF";
  const char* digits = upper ? upperDigits : lower;
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: with a signed char, a byte from 0x80 up would be negative and c >>
  // 4 would index before the table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Text-like verbs are settled in the first switch; what leaves it is formatted by the argument's
// kind. A verb that does not suit a text, JSON or pre-rendered argument becomes a visible marker
// instead of an error: %d of the text abc gives "%!d(abc)".
std::string formatOne(const Spec& spec, const GoArg& arg) {
  const std::string printfSpec = "%" + spec.flags + spec.width + spec.precision;
  using Kind = GoArg::Kind;
  switch (spec.verb) {
    case 'v':
      return applyTextSpec(spec, arg.render());
    case 'q':
      // Quoting comes before padding, so the width counts the quotes and escapes: %5q of ab gives
      // one space and then "ab" in its quotes.
      return applyTextSpec(
          spec, goQuote(arg.kind() == Kind::Text ? std::string(arg.text()) : arg.render()));
    case 's':
      if (arg.kind() == Kind::Text) {
        return fmt::sprintf(printfSpec + "s", arg.text());
      }
      return applyTextSpec(spec, arg.render());
    case 'x':
    case 'X':
      if (arg.kind() == Kind::Text) {
        return applyTextSpec(spec, hexOf(arg.text(), spec.verb == 'X'));
      }
      break;
    default:
      break;
  }
  const std::string f = printfSpec + spec.verb;
  switch (arg.kind()) {
    case Kind::Int:
      // The value is converted to the type the verb expects, so an integer can be printed with %f,
      // and below a float with %d, which drops the fraction: 3.9 prints as 3.
      if (spec.verb == 'f' || spec.verb == 'g' || spec.verb == 'e')
        return fmt::sprintf(f, static_cast<double>(arg.asInt()));
      return fmt::sprintf(f, static_cast<long long>(arg.asInt()));
    case Kind::Uint:
      if (spec.verb == 'f' || spec.verb == 'g' || spec.verb == 'e')
        return fmt::sprintf(f, static_cast<double>(arg.asUint()));
      return fmt::sprintf(f, static_cast<unsigned long long>(arg.asUint()));
    case Kind::Float:
      if (spec.verb == 'd')
        return fmt::sprintf(printfSpec + "d", static_cast<long long>(arg.asFloat()));
      return fmt::sprintf(f, arg.asFloat());
    case Kind::Bool:
      return applyTextSpec(spec, arg.render());
    default:
      return std::string("%!") + spec.verb + "(" + arg.render() + ")";
  }
}

}  // namespace

// Works on whole runes, so a valid multi-byte character is copied intact. The input may hold any
// bytes: invalid UTF-8 is shown, not rejected.
std::string goQuote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  char buf[16];
  while (pos < text.size()) {
    auto [rune, len] = decodeRune(text, pos);
    if (len == 0) {
      // A byte that starts no valid rune is written as its hex value, and only that byte is
      // skipped, so decoding resumes at the very next one. A lone 0xff becomes \xff.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[pos]));
      out += buf;
      ++pos;
      continue;
    }
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (isPrintableRune(rune)) {
      out.append(text.substr(pos, len));
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < 0x20 || rune == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(rune));
          } else if (rune < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(rune));
          }
          out += buf;
      }
    }
    pos += len;
  }
  out += '"';
  return out;
}

std::string goFloat(double value) { return formatShortestFloat(value); }

// Recurses through arrays and objects. Strings go in without quotes, so a one-element array
// holding "a b" and a two-element array of "a" and "b" both print as [a b].
std::string goJson(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      // Integers take the float form too, so 1000000 prints as 1e+06 whichever number kind the
      // parser chose.
      return goFloat(static_cast<double>(value.get_int64()));
    case boost::json::kind::uint64:
      return goFloat(static_cast<double>(value.get_uint64()));
    case boost::json::kind::double_:
      return goFloat(value.get_double());
    case boost::json::kind::string:
      return std::string(value.get_string());
    case boost::json::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ' ';
        first = false;
        out += goJson(element);
      }
      return out + "]";
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& member : object) members.push_back(&member);
      // Pointers are sorted, so the object keeps its own order and no member is copied. Keys are
      // unique within a boost::json object, so the order of the output is fully determined.
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      std::string out = "map[";
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ' ';
        first = false;
        out.append(member->key());
        out += ':';
        out += goJson(member->value());
      }
      return out + "]";
    }
  }
  return {};
}

std::string goList(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string GoArg::render() const {
  switch (kind_) {
    case Kind::Text:
      return std::string(text_);
    case Kind::Int:
      return std::to_string(int_);
    case Kind::Uint:
      return std::to_string(uint_);
    case Kind::Float:
      return goFloat(float_);
    case Kind::Bool:
      // A bool has no field of its own: the constructor stores it in int_ as 0 or 1.
      return int_ ? "true" : "false";
    case Kind::Json:
      return goJson(*json_);
    case Kind::Rendered:
      return rendered_;
  }
  return {};
}

// Never reads past the format or the arguments: a format that ends inside a conversion gets
// "%!(NOVERB)", and a verb with no argument left gets a MISSING marker while the rest of the
// format is still processed. Arguments left over are ignored.
std::string goVsprintf(std::string_view format, std::span<const GoArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    // Only a directly doubled percent sign is a literal one, and it uses up no argument.
    if (i < format.size() && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
      spec.flags += format[i++];
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
      spec.width += format[i++];
    if (i < format.size() && format[i] == '.') {
      // The '.' is kept even when no digits follow, since a bare '.' means precision zero to
      // printf and differs from no precision.
      spec.precision += format[i++];
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
        spec.precision += format[i++];
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (next >= args.size()) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    out += formatOne(spec, args[next++]);
  }
  return out;
}

}  // namespace util
