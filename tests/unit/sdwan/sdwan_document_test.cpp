/*
 * Pins the XML form of an SD-WAN document in both directions. Sample documents built in memory are
 * encoded and compared byte for byte with literal text, or decoded again and compared as whole
 * values. Hand-written XML shows what the decoder refuses or tolerates: it accepts other layouts,
 * prefixes and unknown elements, but not bad numbers, bad booleans or broken nesting. A new field
 * has to be set in rich() and shown in kRich to be covered by the exact comparison.
 */
#include "orvanelib/sdwan/sdwan_document.hpp"

#include <gtest/gtest.h>

namespace orvlib {
namespace {

SDWANData header() {
  SDWANData d;
  d.Version = 1;
  d.Hostname = "10.0.0.1:443";
  d.Platform = "Orvane-VM64";
  d.Serial = "ORV-0001";
  d.Firmware = "6.4.5-build2020";
  d.Generated = 1700000000;
  return d;
}

// A profile with one static and two mapped entries: one resolved per device
// and per platform with default and per-device settings, one unresolved.
SDWANData rich() {
  SDWANData d = header();
  SDWANTemplate t{"branch", "6.4", "sdwan-prof", {}, {}};
  t.Member.push_back({"FW1", "root", "VX-60F"});
  // The angle brackets test escaping in element text and, further down, in attribute values.
  t.Member.push_back({"FW2", "vd<1>", "VX-100F"});
  SDWANTemplateZone zone{"underlay", {}};
  SDWANTemplateInterface stat;
  // A static entry names no device and leaves Member and Normalized empty; both elements must
  // still appear in the output.
  stat.Physical.push_back({"", "", "static", "port1"});
  zone.Interface.push_back(stat);
  SDWANTemplateInterface mapped;
  mapped.Member = "wan1-member";
  mapped.Normalized = "wan1";
  mapped.Physical.push_back({"FW1", "root", "device", "port9"});
  mapped.Physical.push_back({"FW2", "vd<1>", "platform", "wan \"a\" & 'b'"});
  SDWANTemplateInterfaceParameters def;
  def.Default = true;
  def.Cost = 10;
  def.Priority = 1;
  def.VolumeRatio = 2;
  def.Weight = 3;
  def.Gateway = "192.0.2.1";
  def.Gateway6 = "::";
  def.Source = "0.0.0.0";
  def.Source6 = "::";
  def.Status = "enable";
  mapped.Parameters.push_back(def);
  // Copied from the default set, so Default must be cleared and the device and vdom filled in;
  // only cost and gateway then differ in value.
  SDWANTemplateInterfaceParameters dev = def;
  dev.Default = false;
  dev.Device = "FW2";
  dev.Vdom = "vd<1>";
  dev.Cost = 20;
  dev.Gateway = "198.51.100.1";
  mapped.Parameters.push_back(dev);
  zone.Interface.push_back(mapped);
  SDWANTemplateInterface missing;
  missing.Member = "lte";
  missing.Normalized = "lte0";
  missing.Physical.push_back({"FW1", "root", "missing", ""});
  zone.Interface.push_back(missing);
  t.Zone.push_back(zone);
  t.Zone.push_back(SDWANTemplateZone{"empty-zone", {}});
  d.Template.push_back(t);
  return d;
}

// Each level indents by one space, and no newline follows the last tag. Elements without child
// elements stay on one line with a separate end tag. Empty device and vdom are written on physical
// but omitted on the default parameters, and default itself appears only when true. Quotes and
// apostrophes become numeric references.
constexpr std::string_view kRich =
    R"(<sdwandata version="1" hostname="10.0.0.1:443" platform="Orvane-VM64" serial="ORV-0001" firmware="6.4.5-build2020" generated="1700000000">
 <template adom="branch" version="6.4" name="sdwan-prof">
  <member>
   <device>FW1</device>
   <vdom>root</vdom>
   <platform>VX-60F</platform>
  </member>
  <member>
   <device>FW2</device>
   <vdom>vd&lt;1&gt;</vdom>
   <platform>VX-100F</platform>
  </member>
  <zone name="underlay">
   <interface>
    <member></member>
    <normalized></normalized>
    <physical device="" vdom="" source="static">port1</physical>
   </interface>
   <interface>
    <member>wan1-member</member>
    <normalized>wan1</normalized>
    <physical device="FW1" vdom="root" source="device">port9</physical>
    <physical device="FW2" vdom="vd&lt;1&gt;" source="platform">wan &#34;a&#34; &amp; &#39;b&#39;</physical>
    <parameters default="true">
     <cost>10</cost>
     <priority>1</priority>
     <ratio>2</ratio>
     <weight>3</weight>
     <gateway>192.0.2.1</gateway>
     <gateway6>::</gateway6>
     <source>0.0.0.0</source>
     <source6>::</source6>
     <status>enable</status>
    </parameters>
    <parameters device="FW2" vdom="vd&lt;1&gt;">
     <cost>20</cost>
     <priority>1</priority>
     <ratio>2</ratio>
     <weight>3</weight>
     <gateway>198.51.100.1</gateway>
     <gateway6>::</gateway6>
     <source>0.0.0.0</source>
     <source6>::</source6>
     <status>enable</status>
    </parameters>
   </interface>
   <interface>
    <member>lte</member>
    <normalized>lte0</normalized>
    <physical device="FW1" vdom="root" source="missing"></physical>
   </interface>
  </zone>
  <zone name="empty-zone"></zone>
 </template>
</sdwandata>)";

TEST(SdwanDocument, EncodesEmptyDocumentOnOneLine) {
  EXPECT_EQ(
      encodeSDWANData(header()),
      R"(<sdwandata version="1" hostname="10.0.0.1:443" platform="Orvane-VM64" serial="ORV-0001" firmware="6.4.5-build2020" generated="1700000000"></sdwandata>)");
  // Empty texts and zero numbers are still written.
  EXPECT_EQ(
      encodeSDWANData(SDWANData{}),
      R"(<sdwandata version="0" hostname="" platform="" serial="" firmware="" generated="0"></sdwandata>)");
}

// Empty member and zone lists leave no wrapper elements or blank lines.
TEST(SdwanDocument, EncodesTemplateWithoutMembersOrZonesOnOneLine) {
  SDWANData d = header();
  d.Template.push_back(SDWANTemplate{"root", "6.2", "p", {}, {}});
  EXPECT_EQ(
      encodeSDWANData(d),
      R"(<sdwandata version="1" hostname="10.0.0.1:443" platform="Orvane-VM64" serial="ORV-0001" firmware="6.4.5-build2020" generated="1700000000">
 <template adom="root" version="6.2" name="p"></template>
</sdwandata>)");
}

TEST(SdwanDocument, EncodesEveryEntryShapeByteForByte) {
  EXPECT_EQ(encodeSDWANData(rich()), kRich);
}

TEST(SdwanDocument, ReplacesCharactersXmlCannotCarry) {
  SDWANData d;
  // The literal is split because a hex escape takes in every hex digit that follows, so b and c
  // would be swallowed. The length counts 7 bytes: a, 01, b, ff, c, tab, d.
  d.Hostname = std::string(
      "a\x01"
      "b\xff"
      "c\td",
      7);
  std::string out = encodeSDWANData(d);
  // The control byte and the invalid UTF-8 byte each turn into U+FFFD, three bytes in UTF-8. A tab
  // is legal in XML and is written as a reference instead.
  EXPECT_NE(out.find(R"(hostname="a)"
                     "\xEF\xBF\xBD"
                     "b"
                     "\xEF\xBF\xBD"
                     R"(c&#x9;d")"),
            std::string::npos)
      << out;
}

TEST(SdwanDocument, RoundTripsRichDocument) {
  auto decoded = decodeSDWANData(encodeSDWANData(rich()));
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(*decoded, rich());
}

TEST(SdwanDocument, RoundTripsTextThatNeedsEscapes) {
  SDWANData d = header();
  // XML parsers turn a raw carriage return into a line feed, and raw tabs or line breaks in
  // attributes into spaces, so these characters survive only as references.
  d.Serial = "tab\there\nline\r\"q\" 'a' <&>";
  SDWANTemplateInterface iface;
  // Puts a line break into an attribute and checks that outer spaces in element text are kept.
  iface.Physical.push_back({"d\n1", "v", "device", "  spaced  "});
  d.Template.push_back(SDWANTemplate{"a", "6.4", "n", {}, {SDWANTemplateZone{"z", {iface}}}});
  auto decoded = decodeSDWANData(encodeSDWANData(d));
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(*decoded, d);
}

TEST(SdwanDocument, RejectsOtherRootElement) {
  auto decoded = decodeSDWANData("<config version=\"1\"></config>");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "expected element type <sdwandata> but have <config>");
}

// Wraps one parameter set in a whole document.
std::string withParameters(std::string_view inner, std::string_view attributes = "") {
  // The attributes text must begin with a space, since it is joined straight to the tag name.
  return std::string("<sdwandata><template><zone><interface><parameters") +
         std::string(attributes) + ">" + std::string(inner) +
         "</parameters></interface></zone></template></sdwandata>";
}

TEST(SdwanDocument, RejectsBadNumbersAndBooleans) {
  struct Case {
    std::string document;
    std::string error;
  };
  // 18446744073709551616 is 2 to the power 64, one above the largest unsigned 64-bit value, so it
  // is a range error and not a syntax error. The generated attribute is parsed as signed, version
  // and cost as unsigned, which shows in the function name within the message.
  const Case cases[] = {
      {withParameters("<cost>-1</cost>"), R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {withParameters("<cost>twelve</cost>"),
       R"(strconv.ParseUint: parsing "twelve": invalid syntax)"},
      {withParameters("<weight>18446744073709551616</weight>"),
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {withParameters("", R"( default="yes")"),
       R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {R"(<sdwandata generated="soon"></sdwandata>)",
       R"(strconv.ParseInt: parsing "soon": invalid syntax)"},
      {R"(<sdwandata version="-1"></sdwandata>)",
       R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeSDWANData(c.document);
    ASSERT_FALSE(decoded) << c.document;
    EXPECT_EQ(decoded.error().text, c.error) << c.document;
  }
}

TEST(SdwanDocument, RejectsMalformedXml) {
  // No root element at all, then an end tag that does not match the open template.
  EXPECT_FALSE(decodeSDWANData(""));
  EXPECT_FALSE(decodeSDWANData("<sdwandata><template></sdwandata>"));
}

TEST(SdwanDocument, ToleratesMissingUnknownAndPaddedValues) {
  // Names match without their namespace prefix, so x:member counts. An unknown element is skipped
  // with everything inside it, which keeps the nested member from replacing m. Numbers and
  // booleans lose surrounding white space, and the empty weight reads as 0.
  auto decoded = decodeSDWANData(
      "<?xml version=\"1.0\"?>\n"
      "<x:sdwandata xmlns:x=\"urn:x\" version=\"7\" extra=\"1\">"
      "<note>ignored</note>"
      "<template adom=\"A\" name=\"T\"><zone name=\"z\"><interface>"
      "<x:member>m</x:member><unknown><member>not me</member></unknown>"
      "<parameters default=\" true \"><cost> 12 </cost><ratio>\n3\n</ratio><weight></weight>"
      "<status>enable</status></parameters>"
      "</interface></zone></template></x:sdwandata>");
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->Version, 7u);
  EXPECT_EQ(decoded->Hostname, "");
  EXPECT_EQ(decoded->Generated, 0);
  ASSERT_EQ(decoded->Template.size(), 1u);
  const auto& t = decoded->Template[0];
  EXPECT_EQ(t.Adom, "A");
  // An absent attribute is no error and leaves the field an empty string.
  EXPECT_EQ(t.Version, "");
  ASSERT_EQ(t.Zone.size(), 1u);
  ASSERT_EQ(t.Zone[0].Interface.size(), 1u);
  const auto& iface = t.Zone[0].Interface[0];
  EXPECT_EQ(iface.Member, "m");
  ASSERT_EQ(iface.Parameters.size(), 1u);
  const auto& p = iface.Parameters[0];
  EXPECT_TRUE(p.Default);
  EXPECT_EQ(p.Cost, 12u);
  EXPECT_EQ(p.VolumeRatio, 3u);
  EXPECT_EQ(p.Weight, 0u);
  EXPECT_EQ(p.Status, "enable");
}

}  // namespace
}  // namespace orvlib
