// Our small XML writer, used for every XML file the tool writes. It produces
// one layout: no declaration, one blank of indentation per nesting level, an
// element without children on one line (start tag, text, end tag; never
// self-closing), an element with children closed on a line of its own, and
// nothing after the root's end tag.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

// & < > " ' become &amp; &lt; &gt; &#34; &#39;; tab, line feed and carriage
// return become &#x9; &#xA; &#xD;; characters XML cannot carry (other control
// characters, invalid UTF-8) become U+FFFD.
std::string xmlEscape(std::string_view text);

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // written in order
  std::string text;  // used only when there are no children
  std::vector<XmlElement> children;

  XmlElement& attr(std::string key, std::string value) {
    attributes.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  XmlElement& child(XmlElement element) {
    children.push_back(std::move(element));
    return children.back();
  }
  // Appends <name>text</name>.
  XmlElement& textChild(std::string childName, std::string childText) {
    children.push_back(XmlElement{std::move(childName), {}, std::move(childText), {}});
    return *this;
  }
};

std::string renderXml(const XmlElement& root);

}  // namespace util
