// The SD-WAN document: the one file that passes from `workaroundSDWAN70
// -collect` (which reads a 6.4 server) to `-restore` (which writes a 7.0
// server). Its records and its XML binding live here and nowhere else.
//
// XML layout (Encode): no declaration, root <sdwandata>, one blank of
// indentation per level, leaf elements on one line and never self-closing,
// nothing after the root's end tag.
//
//   <sdwandata version hostname platform serial firmware generated>
//    <template adom version name>
//     <member><device/><vdom/><platform/></member>          (per member)
//     <zone name>
//      <interface>
//       <member/><normalized/>
//       <physical device vdom source>NAME</physical>        (per mapping)
//       <parameters [device] [vdom] [default="true"]>       (per set)
//        <cost/><priority/><ratio/><weight/><gateway/><gateway6/>
//        <source/><source6/><status/>
//       </parameters>
//      </interface>
//     </zone>
//    </template>
//   </sdwandata>
//
// Only the attributes of <parameters> are left out when empty (device,
// vdom) or false (default); every other attribute and every text element is
// written even when empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace orvlib {

// One physical interface (or zone) for one device.
struct SDWANTemplateInterfacePhysical {
  std::string Device;    // attribute "device"; empty on a static entry
  std::string Vdom;      // attribute "vdom"; empty on a static entry
  std::string Source;    // attribute "source": static|device|platform|default|missing
  std::string Physical;  // character data; empty when Source is "missing"

  bool operator==(const SDWANTemplateInterfacePhysical&) const = default;
};

// One set of member settings: the default set, or one device's override.
struct SDWANTemplateInterfaceParameters {
  std::string Device;             // attribute "device", left out when empty
  std::string Vdom;               // attribute "vdom", left out when empty
  bool Default = false;           // attribute "default", left out when false
  std::uint64_t Cost = 0;         // <cost>
  std::uint64_t Priority = 0;     // <priority>
  std::uint64_t VolumeRatio = 0;  // <ratio> (server key "volume-ratio")
  std::uint64_t Weight = 0;       // <weight>
  std::string Gateway;            // <gateway>
  std::string Gateway6;           // <gateway6>
  std::string Source;             // <source>
  std::string Source6;            // <source6>
  std::string Status;             // <status>, the server's text form ("enable", ...)

  bool operator==(const SDWANTemplateInterfaceParameters&) const = default;
};

// One SD-WAN member interface of a zone. A static entry has an empty Member
// and Normalized and exactly one "static" physical; a mapped entry names its
// normalized member object in Member.
struct SDWANTemplateInterface {
  std::string Member;                                        // <member>
  std::string Normalized;                                    // <normalized>
  std::vector<SDWANTemplateInterfacePhysical> Physical;      // <physical>*
  std::vector<SDWANTemplateInterfaceParameters> Parameters;  // <parameters>*

  bool operator==(const SDWANTemplateInterface&) const = default;
};

struct SDWANTemplateZone {
  std::string Name;                               // attribute "name"
  std::vector<SDWANTemplateInterface> Interface;  // <interface>*

  bool operator==(const SDWANTemplateZone&) const = default;
};

// One device (and VDOM) a profile is assigned to.
struct SDWANTemplateMember {
  std::string Device;    // <device>
  std::string Vdom;      // <vdom>
  std::string Platform;  // <platform>

  bool operator==(const SDWANTemplateMember&) const = default;
};

// One SD-WAN profile of a 6.4 server, to become one SD-WAN template.
struct SDWANTemplate {
  std::string Adom;                         // attribute "adom"
  std::string Version;                      // attribute "version", "%d.%d" of the ADOM
  std::string Name;                         // attribute "name"
  std::vector<SDWANTemplateMember> Member;  // <member>*
  std::vector<SDWANTemplateZone> Zone;      // <zone>*

  bool operator==(const SDWANTemplate&) const = default;
};

// The root record, element <sdwandata>.
struct SDWANData {
  std::string XMLName;                  // names the root element; carries no data
  std::uint64_t Version = 0;            // attribute "version"; the collector writes 1
  std::string Hostname;                 // attribute "hostname": host:port the tool was connected to
  std::string Platform;                 // attribute "platform"
  std::string Serial;                   // attribute "serial"
  std::string Firmware;                 // attribute "firmware", "%d.%d.%d-build%s"
  std::int64_t Generated = 0;           // attribute "generated", Unix time in seconds
  std::vector<SDWANTemplate> Template;  // <template>*

  bool operator==(const SDWANData&) const = default;
};

// The document in its exact file layout. Text that XML cannot carry
// (control characters other than tab/LF/CR, invalid UTF-8) is written as
// U+FFFD. Never fails.
std::string encodeSDWANData(const SDWANData& data);

// Reads a document. Elements and attributes are matched by local name
// (prefixes dropped); unknown ones are skipped and absent ones stay empty,
// zero or false. Numbers and the boolean are trimmed of surrounding white
// space; an empty value reads as 0/false, anything else that is not a
// decimal number in range (or a Go boolean word) fails the whole decode. The
// error text is the reader's message, e.g. "expected element type
// <sdwandata> but have <x>"; callers wrap it.
util::Result<SDWANData> decodeSDWANData(std::string_view bytes);

}  // namespace orvlib
