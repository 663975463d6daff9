// The managed device records as the server lists them, and what the tools
// read of them.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvlib {

// The "data" list of the first result of a ListDeviceInAdom answer, or
// nullptr when the answer does not hold one.
const boost::json::array* deviceRecordsOf(const boost::json::value& answer);
// The text of a record's member; "" when it is missing or not a JSON string.
std::string textOf(const boost::json::object& record, std::string_view key);

// What the table and the workbook show of one device record, derived once.
//
// Device records come from the server and may be malformed; every value
// falls back to something printable, never a failure:
// - a text column whose member is missing or not a JSON string is empty;
// - the version is empty unless "os_ver" is a string and "mr" a number;
//   a "patch" that is missing or not a number counts as "no patch";
// - "build": a number as such, a string as its text, anything else empty;
// - the VDOM state is enabled when "flags" is the string "vdom_enabled" or an
//   array holding that string (other elements are ignored); the count is the
//   length of "vdom" when it is an array, else 0; the list holds the string
//   "name"s of the "vdom" elements that have one;
// - secondary members are the "ha_slave" elements that are objects whose
//   "role" is the string "slave"; anything else in "ha_slave", or an
//   "ha_slave" that is not an array, gives none.
struct DeviceRow {
  std::string name;
  std::string platform;
  std::string sn;
  std::string ip;
  std::string adom;
  std::string version;
  std::variant<std::monostate, double, std::string> build;
  std::string haName;
  bool master = false;  // role "master"; "standalone" otherwise
  std::string connStatus;
  bool vdomEnabled = false;
  std::size_t vdomCount = 0;
  std::string vdomList;                // names joined by single blanks
  std::vector<std::string> memberSns;  // secondary members, in order; only for a master

  bool operator==(const DeviceRow&) const = default;
};

DeviceRow deviceRowOf(const boost::json::object& record, std::string_view adom);
// The version column from "os_ver", "mr" and "patch" (nullopt: not a number).
std::string versionText(std::string_view osVer, double mr, std::optional<double> patch);

std::string_view roleOf(const DeviceRow& row);
// "%.0f" of a number, the text of a string, else empty.
std::string buildText(const DeviceRow& row);
// "enabled(<count>)" or "disabled".
std::string vdomColumn(const DeviceRow& row);

// One line of the device listing: a device, or a secondary member of a
// master (its own serial number and role "slave", the rest of its master).
struct DeviceLine {
  const DeviceRow& row;
  std::string_view sn;
  std::string_view role;
};

// The listing's column titles, in order.
inline constexpr std::string_view kDeviceColumns[] = {
    "Device name", "Platform", "SN",      "IP",         "ADOM", "Version",
    "Build",       "HA Name",  "HA Role", "Connection", "VDOMs"};

// A CSV record (RFC 4180) of `fields` ending in a single LF: a field holding
// a comma, a double quote, CR or LF is quoted, its quotes doubled.
std::string csvRecord(std::span<const std::string_view> fields);
// The CSV record of one listing line: the table's columns and values.
std::string csvLine(const DeviceLine& line);

// The JSON object of one listing line. Members: "name", "platform", "sn",
// "ip", "adom", "version", "build" (number, text or null), "ha_name",
// "ha_role", "connection", "vdoms" (the table's text), "vdom_enabled"
// (boolean), "vdom_count" (number), "vdom_list" (text), "authorized"
// (boolean: false when the connection is "UNKNOWN").
boost::json::object jsonLine(const DeviceLine& line);

}  // namespace orvlib
