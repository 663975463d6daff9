// The listDevices command: the managed devices, ADOM by ADOM, as a
// tab-aligned table on standard output, optionally also as a workbook.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orv-cli/registry.hpp"
#include "orvlib/client.hpp"

namespace orvcli {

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
};

DeviceRow deviceRowOf(const boost::json::object& record, std::string_view adom);

// A DeviceRow in one exactly sized allocation, for the export list that
// holds every device of the server until the workbook is written.
class PackedRow {
 public:
  explicit PackedRow(const DeviceRow& row);
  DeviceRow unpack() const;

 private:
  std::string texts_;  // each text preceded by its length (4 bytes)
  double buildNumber_ = 0;
  std::uint32_t vdomCount_ = 0;
  std::uint8_t buildKind_ = 0;  // the index of DeviceRow::build's alternative
  bool master_ = false;
  bool vdomEnabled_ = false;
};

std::string_view roleOf(const DeviceRow& row);
// "%.0f" of a number, the text of a string, else empty.
std::string buildText(const DeviceRow& row);
// "enabled(<count>)" or "disabled".
std::string vdomColumn(const DeviceRow& row);

// The record as compact JSON with the members of every object in
// alphabetical order (numbers and escapes in Go's encoding/json form).
std::string sortedJson(const boost::json::value& value);
// Go-like name of a decoded JSON value's type, for the "FLAG TYPE %s" trace:
// "string", "float64", "bool", "[]interface {}", "map[string]interface {}",
// and "<nil>" for null or a missing member.
std::string_view goTypeName(const boost::json::value* value);

class commandListDevices final : public commandInterface {
 public:
  commandInfo meta;
  orvlib::OrvaneClient* client = nullptr;
  orvlib::Auth* auth = nullptr;
  bool onlyMaster = false;
  std::string excel;

  // Options -only-master and -excel. Ends the process: 0 after -h/-help,
  // 2 for a rejected option. Remaining arguments are ignored.
  void parseParameters(const std::vector<std::string>& args) override;
  void init(orvlib::OrvaneClient& client, orvlib::Auth& auth) override;
  // Prints the table (one flush at the end), after the workbook export when
  // -excel is set; an export failure is logged at ERROR and does not stop
  // the table. Ends the process with status 1, printing nothing, when the
  // ADOM list or a device list cannot be read or is refused (a first result
  // with a status code other than 0), or when -adom names no listed ADOM.
  // ADOM entries without a name and device entries that are not objects are
  // left out.
  void Do() override;
};

}  // namespace orvcli
