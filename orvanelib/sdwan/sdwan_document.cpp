/*
 * Turns an SDWANData tree into XML text and back. The encode functions build a tree of elements
 * that renderXml prints; the decode functions walk the parsed nodes, each filling one struct that
 * its caller appends to a list. Decoding matches elements and attributes by local name, in any
 * order, and skips unknown ones. The first bad number or boolean travels up through the callbacks
 * and ends the decode without a partial result. The two halves are tied only by the names they
 * spell out, so a name changed in one must change in the other.
 */
#include "orvanelib/sdwan/sdwan_document.hpp"

#include <limits>
#include <pugixml.hpp>

#include "util/gofmt.hpp"
#include "util/xmlwriter.hpp"

namespace orvlib {

namespace {

using util::XmlElement;

XmlElement element(std::string name) { return XmlElement{std::move(name), {}, {}, {}}; }

XmlElement encodeParameters(const SDWANTemplateInterfaceParameters& p) {
  XmlElement e = element("parameters");
  // Empty names and a false default are left out of the text; on reading, decodeParameters does
  // not touch the field of a missing attribute.
  if (!p.Device.empty()) e.attr("device", p.Device);
  if (!p.Vdom.empty()) e.attr("vdom", p.Vdom);
  if (p.Default) e.attr("default", "true");
  // Unlike the attributes above, these are written even when zero or empty. VolumeRatio goes by
  // the element name "ratio" in both directions.
  e.textChild("cost", std::to_string(p.Cost))
      .textChild("priority", std::to_string(p.Priority))
      .textChild("ratio", std::to_string(p.VolumeRatio))
      .textChild("weight", std::to_string(p.Weight))
      .textChild("gateway", p.Gateway)
      .textChild("gateway6", p.Gateway6)
      .textChild("source", p.Source)
      .textChild("source6", p.Source6)
      .textChild("status", p.Status);
  return e;
}

XmlElement encodeInterface(const SDWANTemplateInterface& iface) {
  XmlElement e = element("interface");
  e.textChild("member", iface.Member).textChild("normalized", iface.Normalized);
  for (const auto& physical : iface.Physical) {
    XmlElement p = element("physical");
    p.attr("device", physical.Device).attr("vdom", physical.Vdom).attr("source", physical.Source);
    p.text = physical.Physical;
    e.child(std::move(p));
  }
  for (const auto& parameters : iface.Parameters) e.child(encodeParameters(parameters));
  return e;
}

XmlElement encodeTemplate(const SDWANTemplate& t) {
  XmlElement e = element("template");
  e.attr("adom", t.Adom).attr("version", t.Version).attr("name", t.Name);
  for (const auto& member : t.Member) {
    XmlElement m = element("member");
    m.textChild("device", member.Device)
        .textChild("vdom", member.Vdom)
        .textChild("platform", member.Platform);
    e.child(std::move(m));
  }
  for (const auto& zone : t.Zone) {
    XmlElement z = element("zone");
    z.attr("name", zone.Name);
    for (const auto& iface : zone.Interface) z.child(encodeInterface(iface));
    e.child(std::move(z));
  }
  return e;
}

// ---- decoding -------------------------------------------------------------

std::string_view localName(const char* name) {
  std::string_view n(name);
  // "a:zone" gives "zone"; a name without a colon stays whole. The result points into the given
  // text, so it is valid only as long as the parsed document.
  if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

// Tested on the full name, before the prefix is cut: a declaration "xmlns:name" would otherwise
// arrive as the attribute "name" and could overwrite the real one.
bool isXmlns(const pugi::xml_attribute& a) {
  std::string_view n(a.name());
  return n == "xmlns" || n.starts_with("xmlns:");
}

// The character data directly inside an element (text and CDATA sections),
// as a string field bound to it sees it.
std::string charData(const pugi::xml_node& node) {
  std::string out;
  // Only direct children count: for the text "a", a nested element holding "x" and then the text
  // "c", the result is "ac".
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Decimal digits only (no sign, no prefix, no underscore), range checked.
util::Result<std::uint64_t> parseDecimal(std::string_view digits, std::string_view func,
                                         std::string_view whole) {
  // A lone sign given to readInt ends here too, since no digits are left after it. `whole` still
  // has the sign, so the message quotes the complete trimmed text.
  if (digits.empty()) return util::errorf("strconv.%s: parsing %q: invalid syntax", func, whole);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return util::errorf("strconv.%s: parsing %q: invalid syntax", func, whole);
    }
    unsigned d = static_cast<unsigned>(c - '0');
    // Checked before multiplying, because unsigned overflow would wrap silently. The maximum is
    // 18446744073709551615: after 1844674407370955161 a digit 5 passes, as (max - 5) / 10 is that
    // same number, while a digit 6 lowers the bound to 1844674407370955160 and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return util::errorf("strconv.%s: parsing %q: value out of range", func, whole);
    }
    value = value * 10 + d;
  }
  return value;
}

util::Result<void> readUint(std::string_view raw, std::uint64_t& out) {
  std::string_view text = trimSpace(raw);
  // A blank field counts as 0, not as an error. A sign does not pass: "+5" fails in parseDecimal,
  // whereas readInt accepts it.
  if (text.empty()) {
    out = 0;
    return {};
  }
  auto value = parseDecimal(text, "ParseUint", text);
  if (!value) return std::unexpected(value.error());
  out = *value;
  return {};
}

util::Result<void> readInt(std::string_view raw, std::int64_t& out) {
  std::string_view text = trimSpace(raw);
  if (text.empty()) {
    out = 0;
    return {};
  }
  // The sign is taken off and the magnitude read as unsigned, because 9223372036854775808, the
  // magnitude of the lowest value, does not fit the signed type.
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto value = parseDecimal(digits, "ParseInt", text);
  if (!value) return std::unexpected(value.error());
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*value > kMax + 1)
      return util::errorf("strconv.ParseInt: parsing %q: value out of range", text);
    // The lowest value is given directly, since its magnitude cannot be cast to int64 and then
    // negated. "-9223372036854775808" takes this path; a magnitude one higher was refused above.
    out = *value == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                             : -static_cast<std::int64_t>(*value);
  } else {
    if (*value > kMax)
      return util::errorf("strconv.ParseInt: parsing %q: value out of range", text);
    out = static_cast<std::int64_t>(*value);
  }
  return {};
}

util::Result<void> readBool(std::string_view raw, bool& out) {
  std::string_view text = trimSpace(raw);
  if (text.empty()) {
    out = false;
    return {};
  }
  // Only these exact spellings count after trimming: "yes" and "tRUE" are errors, while a blank
  // value was already taken as false.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) {
      out = true;
      return {};
    }
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) {
      out = false;
      return {};
    }
  }
  return util::errorf("strconv.ParseBool: parsing %q: invalid syntax", text);
}

// Walks the attributes of `node` by local name; `fn(name, value)` returns
// an error to stop the decode.
template <class Fn>
util::Result<void> eachAttribute(const pugi::xml_node& node, Fn fn) {
  // Attributes come in document order and the callbacks simply assign, so of two with the same
  // local name, such as "a:name" and "name", the later one wins.
  for (auto a : node.attributes()) {
    if (isXmlns(a)) continue;
    if (auto r = fn(localName(a.name()), std::string_view(a.value())); !r) return r;
  }
  return {};
}

template <class Fn>
util::Result<void> eachChild(const pugi::xml_node& node, Fn fn) {
  for (auto child : node.children()) {
    // The parser keeps white-space-only text (see the options in decodeSDWANData), so the
    // indentation between elements shows up here as nodes and must be passed over.
    if (child.type() != pugi::node_element) continue;
    if (auto r = fn(localName(child.name()), child); !r) return r;
  }
  return {};
}

util::Result<void> decodeParameters(const pugi::xml_node& node,
                                    SDWANTemplateInterfaceParameters& p) {
  auto attrs =
      eachAttribute(node, [&](std::string_view name, std::string_view value) -> util::Result<void> {
        if (name == "device")
          p.Device = value;
        else if (name == "vdom")
          p.Vdom = value;
        else if (name == "default")
          return readBool(value, p.Default);
        return {};
      });
  if (!attrs) return attrs;
  return eachChild(node,
                   [&](std::string_view name, const pugi::xml_node& child) -> util::Result<void> {
                     // The numbers return directly so that an error of readUint stops the walk;
                     // the text fields cannot fail and fall through to success. A repeated element
                     // overwrites the earlier value.
                     if (name == "cost") return readUint(charData(child), p.Cost);
                     if (name == "priority") return readUint(charData(child), p.Priority);
                     if (name == "ratio") return readUint(charData(child), p.VolumeRatio);
                     if (name == "weight") return readUint(charData(child), p.Weight);
                     if (name == "gateway")
                       p.Gateway = charData(child);
                     else if (name == "gateway6")
                       p.Gateway6 = charData(child);
                     else if (name == "source")
                       p.Source = charData(child);
                     else if (name == "source6")
                       p.Source6 = charData(child);
                     else if (name == "status")
                       p.Status = charData(child);
                     return {};
                   });
}

util::Result<void> decodeInterface(const pugi::xml_node& node, SDWANTemplateInterface& iface) {
  return eachChild(
      node, [&](std::string_view name, const pugi::xml_node& child) -> util::Result<void> {
        if (name == "member") {
          iface.Member = charData(child);
        } else if (name == "normalized") {
          iface.Normalized = charData(child);
        } else if (name == "physical") {
          // The attribute callback below has no failing path, which is why its result is dropped.
          // Several "physical" elements give several entries, in document order.
          SDWANTemplateInterfacePhysical physical;
          (void)eachAttribute(
              child, [&](std::string_view attr, std::string_view value) -> util::Result<void> {
                if (attr == "device")
                  physical.Device = value;
                else if (attr == "vdom")
                  physical.Vdom = value;
                else if (attr == "source")
                  physical.Source = value;
                return {};
              });
          physical.Physical = charData(child);
          iface.Physical.push_back(std::move(physical));
        } else if (name == "parameters") {
          SDWANTemplateInterfaceParameters parameters;
          // An error leaves before push_back, and the callers up to decodeSDWANData do the same,
          // so a half-read entry is never appended.
          if (auto r = decodeParameters(child, parameters); !r) return r;
          iface.Parameters.push_back(std::move(parameters));
        }
        return {};
      });
}

util::Result<void> decodeZone(const pugi::xml_node& node, SDWANTemplateZone& zone) {
  (void)eachAttribute(node,
                      [&](std::string_view name, std::string_view value) -> util::Result<void> {
                        if (name == "name") zone.Name = value;
                        return {};
                      });
  return eachChild(node,
                   [&](std::string_view name, const pugi::xml_node& child) -> util::Result<void> {
                     if (name != "interface") return {};
                     SDWANTemplateInterface iface;
                     if (auto r = decodeInterface(child, iface); !r) return r;
                     zone.Interface.push_back(std::move(iface));
                     return {};
                   });
}

util::Result<void> decodeTemplate(const pugi::xml_node& node, SDWANTemplate& t) {
  (void)eachAttribute(node,
                      [&](std::string_view name, std::string_view value) -> util::Result<void> {
                        if (name == "adom")
                          t.Adom = value;
                        else if (name == "version")
                          t.Version = value;
                        else if (name == "name")
                          t.Name = value;
                        return {};
                      });
  return eachChild(
      node, [&](std::string_view name, const pugi::xml_node& child) -> util::Result<void> {
        if (name == "member") {
          // Here "member" is an element with device, VDOM and platform children; inside an
          // interface the same name holds plain text, which decodeInterface reads.
          SDWANTemplateMember member;
          (void)eachChild(
              child, [&](std::string_view field, const pugi::xml_node& n) -> util::Result<void> {
                if (field == "device")
                  member.Device = charData(n);
                else if (field == "vdom")
                  member.Vdom = charData(n);
                else if (field == "platform")
                  member.Platform = charData(n);
                return {};
              });
          t.Member.push_back(std::move(member));
        } else if (name == "zone") {
          SDWANTemplateZone zone;
          if (auto r = decodeZone(child, zone); !r) return r;
          t.Zone.push_back(std::move(zone));
        }
        return {};
      });
}

// 1-based line of a byte offset, for syntax errors.
std::size_t lineOf(std::string_view bytes, std::ptrdiff_t offset) {
  std::size_t line = 1;
  auto end = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)),
                                   bytes.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (bytes[i] == '\n') ++line;
  }
  return line;
}

}  // namespace

std::string encodeSDWANData(const SDWANData& data) {
  // Version and Generated are numbers at this level and become decimal text, while a template's
  // own Version is text already and is written as it stands.
  XmlElement root = element("sdwandata");
  root.attr("version", std::to_string(data.Version))
      .attr("hostname", data.Hostname)
      .attr("platform", data.Platform)
      .attr("serial", data.Serial)
      .attr("firmware", data.Firmware)
      .attr("generated", std::to_string(data.Generated));
  for (const auto& t : data.Template) root.child(encodeTemplate(t));
  return util::renderXml(root);
}

util::Result<SDWANData> decodeSDWANData(std::string_view bytes) {
  pugi::xml_document doc;
  // No attribute white-space conversion: values come back exactly as the
  // encoder escaped them. White-space-only text is kept so that a text field
  // holding only blanks survives a round trip.
  constexpr unsigned kOptions =
      pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata;
  // load_buffer parses a copy, so `bytes` stays unchanged and lineOf can count its line breaks for
  // a reported offset. The names and values handed to the callbacks point into `doc`, which must
  // therefore outlive both walks below.
  pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) {
    // Input without an element, empty text included, has no useful line to point at and gets this
    // message of its own.
    if (parsed.status == pugi::status_no_document_element) return util::fail("EOF");
    return util::errorf("XML syntax error on line %d: %s", lineOf(bytes, parsed.offset),
                        parsed.description());
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return util::fail("EOF");
  // The prefix is dropped and the namespace behind it is not compared, so "a:sdwandata" is
  // accepted as well.
  std::string_view rootName = localName(root.name());
  if (rootName != "sdwandata") {
    return util::errorf("expected element type <%s> but have <%s>", "sdwandata", rootName);
  }

  SDWANData data;
  auto attrs =
      eachAttribute(root, [&](std::string_view name, std::string_view value) -> util::Result<void> {
        if (name == "version") return readUint(value, data.Version);
        if (name == "hostname")
          data.Hostname = value;
        else if (name == "platform")
          data.Platform = value;
        else if (name == "serial")
          data.Serial = value;
        else if (name == "firmware")
          data.Firmware = value;
        else if (name == "generated")
          return readInt(value, data.Generated);
        return {};
      });
  // The root's attributes are read before its templates, so a bad "version" or "generated" is
  // reported ahead of an error inside a template.
  if (!attrs) return std::unexpected(attrs.error());
  auto children = eachChild(
      root, [&](std::string_view name, const pugi::xml_node& child) -> util::Result<void> {
        if (name != "template") return {};
        SDWANTemplate t;
        if (auto r = decodeTemplate(child, t); !r) return r;
        data.Template.push_back(std::move(t));
        return {};
      });
  if (!children) return std::unexpected(children.error());
  return data;
}

}  // namespace orvlib
