// Read operations for the central SD-WAN configuration of a 6.4 server: the
// SD-WAN profiles of an ADOM, the SD-WAN members of one profile, the ADOM's
// normalized SD-WAN members and the mappings of one normalized interface.
//
// Each sends one "get" (verbose 1) with the client's session and decodes the
// answer into its record. Only the first element of the answer's "result"
// list is read (an empty list leaves it zero: status 0, no data). Keys match
// without regard to letter case; unknown keys are ignored; a value of the
// wrong JSON type, or out of range for its field (a negative number in an
// unsigned field), fails the whole decode.
//
// Errors (nothing is logged here; the caller logs):
//   "cannot send request: %s"   the exchange failed
//   "unmarshal error: %s"       the body does not decode into the record
//   "error status %d : %s"      the first result's code is not 0; an ADOM
//                               without that SD-WAN object answers with a
//                               message containing "Invalid url"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvanelib/transport/client.hpp"
#include "orvanelib/transport/envelope.hpp"
#include "util/error.hpp"

namespace orvlib {

// A device and VDOM, as "scope member" and "_scope" entries name them.
struct SDWANScopeRef {
  std::string Name;  // "name"
  std::string Vdom;  // "vdom"
};

// ---- GetSDWANProfiles ------------------------------------------------------

struct SDWANProfile {
  std::string Name;                    // "name"
  std::vector<SDWANScopeRef> Members;  // "scope member"
};

struct SDWANProfilesResult {
  StatusStruct Status;             // "status"
  std::string Url;                 // "url"
  std::vector<SDWANProfile> Data;  // "data"
};

struct SDWANProfilesAnswer {
  std::uint32_t Id = 0;           // "id"
  SDWANProfilesResult Result[1];  // first element of "result"
};

// ---- GetSDWANProfileDetail -------------------------------------------------

// One SD-WAN member of a profile; the numbers are signed here.
struct SDWANProfileMember {
  std::int64_t Cost = 0;               // "cost"
  std::int64_t Priority = 0;           // "priority"
  std::int64_t VolumeRatio = 0;        // "volume-ratio"
  std::int64_t Weight = 0;             // "weight"
  std::string Gateway;                 // "gateway"
  std::string Gateway6;                // "gateway6"
  std::string Source;                  // "source"
  std::string Source6;                 // "source6"
  std::string Status;                  // "status"
  std::vector<std::string> Zone;       // "zone"
  std::vector<std::string> Dynamic;    // "_dynamic-member"
  std::vector<std::string> Interface;  // "interface"
};

struct SDWANProfileDetailData {
  std::vector<SDWANProfileMember> Members;  // "members"
};

struct SDWANProfileDetailResult {
  StatusStruct Status;
  std::string Url;
  SDWANProfileDetailData Data;  // "data"
};

struct SDWANProfileDetailAnswer {
  std::uint32_t Id = 0;
  SDWANProfileDetailResult Result[1];
};

// ---- GetSDWANNormalizedIfaces ----------------------------------------------

// Member settings; unsigned here (a negative value fails the decode).
struct SDWANMemberSettings {
  std::uint64_t Cost = 0;         // "cost"
  std::uint64_t Priority = 0;     // "priority"
  std::uint64_t VolumeRatio = 0;  // "volume-ratio"
  std::uint64_t Weight = 0;       // "weight"
  std::string Gateway;            // "gateway"
  std::string Gateway6;           // "gateway6"
  std::string Source;             // "source"
  std::string Source6;            // "source6"
  std::string Status;             // "status"
};

// A per-device override of a normalized member.
struct SDWANNormalizedOverride : SDWANMemberSettings {
  std::vector<SDWANScopeRef> Scope;  // "_scope"
};

struct SDWANNormalizedMember : SDWANMemberSettings {
  std::string Name;                              // "name"
  std::vector<std::string> Interface;            // "interface"
  std::vector<SDWANNormalizedOverride> Dynamic;  // "dynamic_mapping"
};

struct SDWANNormalizedResult {
  StatusStruct Status;
  std::string Url;
  std::vector<SDWANNormalizedMember> Data;  // "data"
};

struct SDWANNormalizedAnswer {
  std::uint32_t Id = 0;
  SDWANNormalizedResult Result[1];
};

// ---- GetSDWANMapping -------------------------------------------------------

struct SDWANDeviceMapping {
  std::vector<SDWANScopeRef> Scope;  // "_scope"
  std::vector<std::string> Local;    // "local-intf"
};

struct SDWANPlatformMapping {
  std::string Name;       // "name": a platform
  std::string Interface;  // "intf-zone"
};

struct SDWANNormalizedInterface {
  std::vector<SDWANDeviceMapping> Dynamic;     // "dynamic_mapping"
  std::string Default;                         // "defmap-intf"
  std::vector<SDWANPlatformMapping> Platform;  // "platform_mapping"
};

struct SDWANMappingResult {
  StatusStruct Status;
  std::string Url;
  std::vector<SDWANNormalizedInterface> Data;  // "data"
};

struct SDWANMappingAnswer {
  std::uint32_t Id = 0;
  SDWANMappingResult Result[1];
};

// ---- operations ------------------------------------------------------------

// "/pm/wanprof/adom/" + adom
util::Result<SDWANProfilesAnswer> GetSDWANProfiles(OrvaneClient& client, const std::string& adom);

// "/pm/config/adom/" + adom + "/wanprof/" + profile + "/system/sdwan", or
// "/system/virtual-wan-link" when `legacy` (a 6.2 ADOM).
util::Result<SDWANProfileDetailAnswer> GetSDWANProfileDetail(OrvaneClient& client,
                                                             const std::string& adom,
                                                             const std::string& profile,
                                                             bool legacy);

// "/pm/config/adom/" + adom + "/obj/dynamic/virtual-wan-link/members"
util::Result<SDWANNormalizedAnswer> GetSDWANNormalizedIfaces(OrvaneClient& client,
                                                             const std::string& adom);

// "/pm/config/adom/" + adom + "/obj/dynamic/interface/" with the filter
// [["name", "==", name]]; the name travels as one JSON string.
util::Result<SDWANMappingAnswer> GetSDWANMapping(OrvaneClient& client, const std::string& adom,
                                                 const std::string& name);

// The pure decoders behind the operations, for tests: the JSON reader's or
// the type error's message on failure (without the "unmarshal error: " prefix).
util::Result<SDWANProfilesAnswer> decodeSDWANProfiles(std::string_view body);
util::Result<SDWANProfileDetailAnswer> decodeSDWANProfileDetail(std::string_view body);
util::Result<SDWANNormalizedAnswer> decodeSDWANNormalized(std::string_view body);
util::Result<SDWANMappingAnswer> decodeSDWANMapping(std::string_view body);

}  // namespace orvlib
