// The server operations that write an SD-WAN template of an ADOM: create it,
// replace its member interfaces, assign it to its devices. Every operation
// sends through sendRequest with verbose 0, judges the first result element
// only, and returns its failure without logging it.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"

namespace orvlib {

// A template to create: "name", "description", "type".
struct SDWANProfParamsData {
  std::string Name;
  std::string Description;
  std::string Type = "wanprof";
};

// One device and VDOM a template is assigned to: "name", "vdom".
struct SDWANScopeMember {
  std::string Name;
  std::string Vdom;
};

// The assignment: "description", "name", "scope member", "type".
struct SDWANAssociationData {
  std::string Description;
  std::string Name;
  std::vector<SDWANScopeMember> ScopeMember;
  std::string Type = "wanprof";
};

// One member interface as the restore writes it. Every key is written, zeros
// included, except "zone", which is left out when empty.
struct SDWANTemplateDataInterface {
  std::vector<std::string> Interface;           // "interface"
  std::uint64_t SeqNum = 0;                     // "seq-num"
  std::uint64_t IngressSpilloverThreshold = 0;  // "ingress-spillover-threshold"
  std::uint64_t SpilloverThreshold = 0;         // "spillover-threshold"
  std::uint64_t Weight = 0;                     // "weight"
  std::uint64_t VolumeRatio = 0;                // "volume-ratio"
  std::string Gateway;                          // "gateway"
  std::uint64_t Cost = 0;                       // "cost"
  std::uint64_t Status = 0;                     // "status": 1 enabled, 0 otherwise
  std::string Zone;                             // "zone", omitted when empty
  std::string Gateway6;                         // "gateway6"
  std::uint64_t Priority = 0;                   // "priority"
  std::string Source;                           // "source"
  std::string Source6;                          // "source6"
};

// A member as listed back for deletion; only SeqNum is used.
struct SDWANReducedTemplateDataInterface {
  std::vector<std::string> Interface;  // "interface"
  std::uint64_t SeqNum = 0;            // "seq-num"
  std::uint64_t ObjSec = 0;            // "obj seq"
};

boost::json::object toJson(const SDWANProfParamsData& data);
boost::json::object toJson(const SDWANScopeMember& member);
boost::json::object toJson(const SDWANAssociationData& data);
boost::json::object toJson(const SDWANTemplateDataInterface& member);

// "/pm/config/adom/<adom>/wanprof/<template>/system/sdwan/members", or
// ".../system/virtual-wan-link/members" for a legacy ADOM; no trailing "/".
std::string membersUrl(const std::string& adom, bool legacy, const std::string& templateName);

// Creates the template; an answer whose message contains "exists" counts as
// success (the existing template is then filled in place). Errors:
// "impossible to send request: %s", "cannot unmarshal response: %s", the
// server's message.
util::Result<void> SDWANAddTemplate(OrvaneClient& client, const std::string& templateName,
                                    const std::string& adom);

// Lists the template's members in the server's order. Errors: "impossible to
// get interfaces details: %s", "cannot unmarshal response: %s", the server's
// message, "impossible to convert data: %s".
util::Result<std::vector<SDWANReducedTemplateDataInterface>> SDWANGetAllMemberInterface(
    OrvaneClient& client, const std::string& adom, bool legacy, const std::string& templateName);

// Deletes every member by its sequence number, in listing order. Stops at
// the first refusal ("delete all interface fails %s"); members deleted
// before stay deleted. Listing failure: "impossible to get Interfaces: %s".
util::Result<void> SDWANDelAllMemberInterface(OrvaneClient& client, const std::string& adom,
                                              bool legacy, const std::string& templateName);

// Adds one member. Errors: "impossible to add member interface: %s" (the
// exchange error or the server's message), "cannot unmarshal response: %s".
util::Result<void> SDWANAddInterfaceMemeber(OrvaneClient& client,
                                            const SDWANTemplateDataInterface& member,
                                            const std::string& adom, bool legacy,
                                            const std::string& templateName);

// Assigns the template to the scope members, sent unchanged (duplicates
// included). Logs INFO before and on success. Errors: "impossible to send
// association request: %s", "cannot unmarshal response: %s", "template %s
// update error: %s".
util::Result<void> associateTemplateDevice(OrvaneClient& client,
                                           const std::vector<SDWANScopeMember>& scope,
                                           const std::string& adom,
                                           const std::string& templateName);

}  // namespace orvlib
