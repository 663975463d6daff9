/*
 * Writes a boost::json value as compact JSON in the form of Go's encoding/json, and names value
 * types as Go does. goJsonEncode starts an empty string and appendSortedJson appends to it,
 * calling itself for nested values and the string and number helpers for the leaves. Members are
 * sorted on the way out, so equal objects give equal text whatever order their members were
 * inserted in.
 */
#include "util/gojson.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "util/utf8.hpp"

namespace util {

namespace {

// The value must hold one of the three number kinds. All become double, so 1 and 1.0 give the same
// text.
double numberOf(const boost::json::value& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return value.get_double();
}

void appendGoJsonString(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: copied when valid, U+FFFD for each bad byte.
    const std::size_t len = decodeRune(text, i).second;
    // Only one byte is skipped, so two bad bytes in a row give two replacement escapes and a valid
    // character right after them survives.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view sequence = text.substr(i, len);
    // U+2028 and U+2029 are valid in JSON but counted as line ends in older JavaScript string
    // literals, so they are escaped although they decode correctly.
    if (sequence == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (sequence == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out.append(sequence);
    }
    i += len;
  }
  out += '"';
}

// encoding/json's float64 form: shortest digits, plain notation between
// 1e-6 and 1e21, otherwise an exponent without leading zeros.
void appendGoJsonNumber(std::string& out, double value) {
  char buf[64];
  double magnitude = std::fabs(value);
  // Zero is excluded by name because it is below 1e-6 and would otherwise be printed with an
  // exponent.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    std::string text(buf, end);
    auto e = text.find('e');
    // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07" and loses its zero
    // here. The length test limits this to two-digit exponents, and "1e-10" fails the '0' test.
    // Positive exponents start at 21 and have no leading zero.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 1] == '-' && text[e + 2] == '0' &&
        e + 4 == text.size()) {
      text.erase(e + 2, 1);
    }
    out += text;
    return;
  }
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
  out.append(buf, end);
}

void appendSortedJson(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      appendGoJsonNumber(out, numberOf(value));
      return;
    case boost::json::kind::string:
      appendGoJsonString(out, value.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        appendSortedJson(out, element);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& m : value.get_object()) members.push_back(&m);
      // Sorts pointers, leaving the value itself untouched. Keys compare by character code, not by
      // locale, so "Z" comes before "a".
      std::stable_sort(members.begin(), members.end(),
                       [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        appendGoJsonString(out, m->key());
        out += ':';
        appendSortedJson(out, m->value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string goJsonEncode(const boost::json::value& value) {
  std::string out;
  appendSortedJson(out, value);
  return out;
}

// A null pointer stands for a missing member and reads the same as a JSON null. The three number
// kinds share one name because Go decodes JSON numbers into float64 by default. The views refer to
// string literals, so they stay valid.
std::string_view goTypeName(const boost::json::value* value) {
  if (!value) return "<nil>";
  switch (value->kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "float64";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "[]interface {}";
    case boost::json::kind::object:
      return "map[string]interface {}";
  }
  return "<nil>";
}

}  // namespace util
