#include "util/xmlwriter.hpp"

namespace util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at `pos`, 0 when invalid; `rune` gets
// the code point.
std::size_t utf8Sequence(std::string_view s, std::size_t pos, char32_t& rune) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || pos + len > s.size()) return 0;
  rune = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char cc = static_cast<unsigned char>(s[pos + i]);
    if ((cc & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (cc & 0x3F);
  }
  bool overlong = (len == 3 && rune < 0x800) || (len == 4 && rune < 0x10000);
  if (overlong || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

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
    char32_t rune = 0;
    std::size_t len = utf8Sequence(text, pos, rune);
    if (len == 0) {
      out += kReplacement;
      ++pos;
      continue;
    }
    switch (rune) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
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
