#include "orvanelib/inventory/devices.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "orvanelib/transport/jsondecode.hpp"
#include "util/gofmt.hpp"
#include "util/utf8.hpp"

namespace orvlib {

namespace {

// The pointer borrows from `record` and holds while that object is alive and unchanged. A missing
// key gives nullptr, but a member that is JSON null gives a valid pointer to a null value, so
// callers still have to test the kind.
const boost::json::value* member(const boost::json::object& record, std::string_view key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &it->value();
}

}  // namespace

std::string textOf(const boost::json::object& record, std::string_view key) {
  const auto* value = member(record, key);
  if (value && value->is_string()) return std::string(value->get_string());
  return {};
}

namespace {

std::optional<double> numberOf(const boost::json::object& record, std::string_view key) {
  const auto* value = member(record, key);
  return value ? json::asNumber(*value) : std::nullopt;
}

bool isString(const boost::json::value& value, std::string_view text) {
  return value.is_string() && value.get_string() == text;
}

// printf's "%.0f": rounded to a whole number, half to even.
std::string wholeNumber(double value) {
  // A whole number, the usual case, is written without printf's exact
  // decimal expansion; -0 keeps its sign as "%.0f" writes it.
  if (value == std::trunc(value) && std::fabs(value) < 0x1p53 &&
      !(value == 0 && std::signbit(value))) {
    char whole[24];
    const auto end =
        std::to_chars(whole, whole + sizeof whole, static_cast<std::int64_t>(value)).ptr;
    return std::string(whole, end);
  }
  char buf[400];  // enough for the largest double written in full
  int n = std::snprintf(buf, sizeof buf, "%.0f", value);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// "%.1s": the first character (code point) of a UTF-8 text.
std::string_view firstCharacter(std::string_view text) {
  // The length comes from the lead byte alone: 0x37 ("7") gives 1, 0xC3 gives 2. A stray
  // continuation byte (0x80 to 0xBF) counts as one character, and the min() keeps a sequence cut
  // short by the end of the text inside it.
  if (text.empty()) return text;
  auto c = static_cast<unsigned char>(text[0]);
  std::size_t len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return text.substr(0, std::min(len, text.size()));
}

std::string versionOf(const boost::json::object& record) {
  const auto* osVer = member(record, "os_ver");
  auto mr = numberOf(record, "mr");
  if (!osVer || !osVer->is_string() || !mr) return {};
  return versionText(osVer->get_string(), *mr, numberOf(record, "patch"));
}

bool vdomEnabledOf(const boost::json::object& record) {
  const auto* flags = member(record, "flags");
  if (!flags) return false;
  if (flags->is_array()) {
    const auto& list = flags->get_array();
    return std::any_of(list.begin(), list.end(),
                       [](const auto& flag) { return isString(flag, "vdom_enabled"); });
  }
  return isString(*flags, "vdom_enabled");
}

}  // namespace

// With "7.0", 4 and 3 the result is "7.4.3": one character of `osVer`, then the two numbers. A
// patch of -1 or nullopt gives "7.4"; NaN fails the >= 0 test as well and is left out.
std::string versionText(std::string_view osVer, double mr, std::optional<double> patch) {
  std::string version(firstCharacter(osVer));
  version += '.';
  version += wholeNumber(mr);
  if (patch && *patch >= 0) {
    version += '.';
    version += wholeNumber(*patch);
  }
  return version;
}

// The kind is tested before each get_array() or get_object(), which require the matching kind. An
// empty "data" array returns a pointer to an empty array, so callers can tell "no devices" from
// "no list".
const boost::json::array* deviceRecordsOf(const boost::json::value& answer) {
  const auto* result = answer.is_object() ? member(answer.get_object(), "result") : nullptr;
  if (!result || !result->is_array() || result->get_array().empty()) return nullptr;
  const auto& first = result->get_array().front();
  if (!first.is_object()) return nullptr;
  const auto* data = member(first.get_object(), "data");
  return data && data->is_array() ? &data->get_array() : nullptr;
}

DeviceRow deviceRowOf(const boost::json::object& record, std::string_view adom) {
  DeviceRow row;
  row.name = textOf(record, "name");
  row.platform = textOf(record, "platform_str");
  row.sn = textOf(record, "sn");
  row.ip = textOf(record, "ip");
  row.adom = std::string(adom);
  row.version = versionOf(record);
  if (const auto* build = member(record, "build")) {
    // When neither branch matches, `build` stays monostate, which prints as empty text in CSV and
    // null in JSON.
    if (auto number = json::asNumber(*build)) {
      row.build = *number;
    } else if (build->is_string()) {
      row.build = std::string(build->get_string());
    }
  }
  row.haName = textOf(record, "ha_group_name");
  // `haName` is "" both for a missing member and for an empty string, so the member is looked up
  // again. The exact string "" clears `master`; a missing, null or non-string member leaves it
  // true.
  const auto* haGroup = member(record, "ha_group_name");
  row.master = !(haGroup && isString(*haGroup, ""));
  row.connStatus = textOf(record, "conn_status");
  row.vdomEnabled = vdomEnabledOf(record);
  if (row.vdomEnabled) {
    if (const auto* vdoms = member(record, "vdom"); vdoms && vdoms->is_array()) {
      // The count takes in every element, while the loop below skips those without a string name.
      // Three elements with one unnamed give a count of 3 and two names in `vdomList`.
      row.vdomCount = vdoms->get_array().size();
      for (const auto& vdom : vdoms->get_array()) {
        if (!vdom.is_object()) continue;
        const auto* name = member(vdom.get_object(), "name");
        if (!name || !name->is_string()) continue;
        if (!row.vdomList.empty()) row.vdomList += ' ';
        row.vdomList.append(name->get_string());
      }
    }
  }
  if (row.master) {
    if (const auto* members = member(record, "ha_slave"); members && members->is_array()) {
      for (const auto& m : members->get_array()) {
        if (!m.is_object()) continue;
        const auto* role = member(m.get_object(), "role");
        // A slave without a string "sn" still adds an entry, an empty one, so the number of
        // members stays right.
        if (role && isString(*role, "slave")) row.memberSns.push_back(textOf(m.get_object(), "sn"));
      }
    }
  }
  return row;
}

std::string_view roleOf(const DeviceRow& row) { return row.master ? "master" : "standalone"; }

std::string buildText(const DeviceRow& row) {
  if (const auto* number = std::get_if<double>(&row.build)) return wholeNumber(*number);
  if (const auto* text = std::get_if<std::string>(&row.build)) return *text;
  return {};
}

std::string vdomColumn(const DeviceRow& row) {
  return row.vdomEnabled ? util::goSprintf("enabled(%d)", row.vdomCount) : std::string("disabled");
}

std::string csvRecord(std::span<const std::string_view> fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string_view field = fields[i];
    // Most of the formatting rule sits in this test: a blank alone does not cause quoting. The
    // field a"b,c comes out as "a""b,c".
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
      out += field;
      continue;
    }
    out += '"';
    for (char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

std::string csvLine(const DeviceLine& line) {
  const DeviceRow& row = line.row;
  const std::string build = buildText(row);
  const std::string vdoms = vdomColumn(row);
  const std::string_view fields[] = {row.name,  row.platform,   line.sn, row.ip,
                                     row.adom,  row.version,    build,   row.haName,
                                     line.role, row.connStatus, vdoms};
  return csvRecord(fields);
}

boost::json::object jsonLine(const DeviceLine& line) {
  const DeviceRow& row = line.row;
  boost::json::object out;
  out["name"] = row.name;
  out["platform"] = row.platform;
  out["sn"] = line.sn;
  out["ip"] = row.ip;
  out["adom"] = row.adom;
  out["version"] = row.version;
  if (const auto* number = std::get_if<double>(&row.build)) {
    // Whole builds print as integers, not in exponent form.
    if (*number == std::trunc(*number) && std::fabs(*number) < 9e15) {
      // The 9e15 limit keeps the cast within int64 and the integer exact. Fractions, larger values
      // and NaN stay doubles.
      out["build"] = static_cast<std::int64_t>(*number);
    } else {
      out["build"] = *number;
    }
  } else if (const auto* text = std::get_if<std::string>(&row.build)) {
    out["build"] = *text;
  } else {
    out["build"] = nullptr;
  }
  out["ha_name"] = row.haName;
  out["ha_role"] = line.role;
  out["connection"] = row.connStatus;
  out["vdoms"] = vdomColumn(row);
  out["vdom_enabled"] = row.vdomEnabled;
  // The flag is tested again here, so the output is 0 and "" for a disabled row whatever its count
  // and list hold.
  out["vdom_count"] = static_cast<std::uint64_t>(row.vdomEnabled ? row.vdomCount : 0);
  out["vdom_list"] = row.vdomEnabled ? row.vdomList : std::string();
  out["authorized"] = row.connStatus != "UNKNOWN";
  // A JSON document holds UTF-8 only: bytes of a name that are not become U+FFFD.
  for (auto& member : out) {
    // The object is flat, so one pass over its members reaches every text. Assigning through the
    // pointer changes values in place and leaves the iteration valid.
    if (auto* text = member.value().if_string()) *text = util::toValidUtf8(*text);
  }
  return out;
}

}  // namespace orvlib
