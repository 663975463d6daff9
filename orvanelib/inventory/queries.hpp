// Read operations shared by the commands: the server's status, the ADOM
// list, one ADOM, the devices of an ADOM and one device. None logs anything
// beyond the request dump of sendRequest; callers judge the answer's status.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/inventory/device_list.hpp"
#include "orvanelib/transport/client.hpp"
#include "orvanelib/transport/envelope.hpp"
#include "util/error.hpp"

namespace orvlib {

// [["restricted_prds", "==", "vos"]]: only the ADOMs for Vexor devices.
boost::json::value productFilter();

struct ORVStatusData {
  std::string Hostname;      // "Hostname"
  std::string Platform;      // "Platform Full Name"
  std::string Serial;        // "Serial Number"
  std::string Build;         // "Build"
  std::int64_t MaxAdom = 0;  // "Max Number of Admin Domains"
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
};

struct ORVStatusResult {
  StatusStruct Status;
  std::string Url;
  ORVStatusData Data;
};

struct ORVStatusAnswer {
  std::uint32_t Id = 0;
  ORVStatusResult Result[1];  // the first element of the answer's list
};

struct DeviceStatusData {
  std::string Name;      // "name"
  std::string Platform;  // "platform_str"
};

struct DeviceStatusResult {
  DeviceStatusData Data;
};

struct DeviceStatusAnswer {
  std::uint32_t Id = 0;
  DeviceStatusResult Result[1];
};

struct AdomStruct {
  std::uint64_t Oid = 0;        // "oid"
  std::string Name;             // "name"
  std::string Mode;             // "mode"
  std::string OsVer;            // "os_ver"
  std::uint64_t Mr = 0;         // "mr"
  std::uint64_t Workspace = 0;  // "workspace_mode"
};

struct AdomDataStruct {
  std::vector<AdomStruct> Data;  // "data"
};

struct AdomResultStruct {
  std::vector<AdomDataStruct> Result;  // "result"
};

// Typed views of generic answers. A member of the wrong type is skipped and
// reported through the returned error, the other members still filled in
// `out`.
util::Result<void> decodeAdom(const boost::json::value& value, AdomStruct& out);
util::Result<void> decodeAdomResult(const boost::json::value& value, AdomResultStruct& out);
// The ADOM list of a GetAdoms answer: the first result's data as AdomStruct
// records (empty when the answer has no result); wrong-typed fields stay empty.
std::vector<AdomStruct> adomsOf(const PostResultStruct& answer);

util::Result<PostResultStruct> GetInfo(OrvaneClient& client);
util::Result<ORVStatusAnswer> GetORVStatus(OrvaneClient& client);
util::Result<PostResultStruct> GetAdoms(OrvaneClient& client);
// GetAdoms for the callers that walk the list: a refused list fails (see
// judgeQuery) instead of passing for a server without ADOMs.
util::Result<PostResultStruct> GetAcceptedAdoms(OrvaneClient& client);
util::Result<PostResultStruct> GetAdomInfo(OrvaneClient& client, const std::string& adom);
// The whole answer decoded generically; a decoding failure gives null.
util::Result<boost::json::value> ListDeviceInAdom(OrvaneClient& client, const std::string& adom);
// The same answer with only `members` of each device record (see
// record_filter.hpp): a fleet's list read for a few members of each device.
util::Result<boost::json::value> ListDeviceInAdomKeeping(OrvaneClient& client,
                                                         const std::string& adom,
                                                         std::span<const std::string_view> members);
// The same answer read straight into rows, without a tree (see device_list.hpp).
util::Result<DeviceList> ListDeviceRowsInAdom(OrvaneClient& client, const std::string& adom);
util::Result<DeviceStatusAnswer> GetDeviceStatus(OrvaneClient& client, const std::string& device);

}  // namespace orvlib
