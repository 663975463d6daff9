#include "util/xmlwriter.hpp"

#include "util/utf8.hpp"

namespace util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool allowedInXml(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

void renderElement(const XmlElement& element, std::size_t level, std::string& out) {
  out.append(level, ' ');
  out += '<';
  out += element.name;
  for (const auto& [key, value] : element.attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    out += xmlEscape(value);
    out += '"';
  }
  out += '>';
  if (element.children.empty()) {
    out += xmlEscape(element.text);
  } else {
    for (const auto& child : element.children) {
      // The line break comes before each child, and one more precedes the parent's end tag, so the
      // root's end tag has none after it.
      out += '\n';
      renderElement(child, level + 1, out);
    }
    out += '\n';
    out.append(level, ' ');
  }
  out += "</";
  out += element.name;
  out += '>';
}

}  // namespace

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto [rune, len] = decodeRune(text, pos);
    if (len == 0) {
      out += kReplacement;
      ++pos;
      continue;
    }
    switch (rune) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (allowedInXml(rune)) {
          out.append(text.substr(pos, len));
        } else {
          out += kReplacement;
        }
    }
    pos += len;
  }
  return out;
}

std::string renderXml(const XmlElement& root) {
  std::string out;
  renderElement(root, 0, out);
  return out;
}

}  // namespace util
