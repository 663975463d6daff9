#include "orv-cli/cmd_list_devices.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>

#include "orv-cli/commands.hpp"
#include "orv-cli/frontend.hpp"
#include "orv-cli/xlsx_export.hpp"
#include "orvlib/jsondecode.hpp"
#include "orvlib/liblog.hpp"
#include "orvlib/queries.hpp"
#include "util/exit.hpp"
#include "util/flagset.hpp"
#include "util/tabwriter.hpp"
#include "util/utf8.hpp"

namespace orvcli {

namespace {

const boost::json::value* member(const boost::json::object& record, std::string_view key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &it->value();
}

std::string textOf(const boost::json::object& record, std::string_view key) {
  const auto* value = member(record, key);
  if (value && value->is_string()) return std::string(value->get_string());
  return {};
}

std::optional<double> numberOf(const boost::json::object& record, std::string_view key) {
  const auto* value = member(record, key);
  return value ? orvlib::json::asNumber(*value) : std::nullopt;
}

bool isString(const boost::json::value& value, std::string_view text) {
  return value.is_string() && value.get_string() == text;
}

// printf's "%.0f": rounded to a whole number, half to even.
std::string wholeNumber(double value) {
  char buf[400];  // enough for the largest double written in full
  int n = std::snprintf(buf, sizeof buf, "%.0f", value);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// "%.1s": the first character (code point) of a UTF-8 text.
std::string_view firstCharacter(std::string_view text) {
  if (text.empty()) return text;
  auto c = static_cast<unsigned char>(text[0]);
  std::size_t len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return text.substr(0, std::min(len, text.size()));
}

std::string versionOf(const boost::json::object& record) {
  const auto* osVer = member(record, "os_ver");
  auto mr = numberOf(record, "mr");
  if (!osVer || !osVer->is_string() || !mr) return {};
  std::string version(firstCharacter(osVer->get_string()));
  version += '.';
  version += wholeNumber(*mr);
  if (auto patch = numberOf(record, "patch"); patch && *patch >= 0) {
    version += '.';
    version += wholeNumber(*patch);
  }
  return version;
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

void appendGoJsonString(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: copied when valid, U+FFFD for each bad byte.
    const std::size_t len = util::decodeRune(text, i).second;
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view sequence = text.substr(i, len);
    if (sequence == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (sequence == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out.append(sequence);
    }
    i += len;
  }
  out += '"';
}

// encoding/json's float64 form: shortest digits, plain notation between
// 1e-6 and 1e21, otherwise an exponent without leading zeros.
void appendGoJsonNumber(std::string& out, double value) {
  char buf[64];
  double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    std::string text(buf, end);
    auto e = text.find('e');
    if (e != std::string::npos && e + 2 < text.size() && text[e + 1] == '-' && text[e + 2] == '0' &&
        e + 4 == text.size()) {
      text.erase(e + 2, 1);
    }
    out += text;
    return;
  }
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
  out.append(buf, end);
}

void appendSortedJson(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      appendGoJsonNumber(out, *orvlib::json::asNumber(value));
      return;
    case boost::json::kind::string:
      appendGoJsonString(out, value.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        appendSortedJson(out, element);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& m : value.get_object()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        appendGoJsonString(out, m->key());
        out += ':';
        appendSortedJson(out, m->value());
      }
      out += '}';
      return;
    }
  }
}

// The "data" list of the first result of a device-list answer, or nullptr.
const boost::json::array* deviceListOf(const boost::json::value& answer) {
  const auto* result = answer.is_object() ? member(answer.get_object(), "result") : nullptr;
  if (!result || !result->is_array() || result->get_array().empty()) return nullptr;
  const auto& first = result->get_array().front();
  if (!first.is_object()) return nullptr;
  const auto* data = member(first.get_object(), "data");
  return data && data->is_array() ? &data->get_array() : nullptr;
}

// The refusal of a generic answer: "error status <code> : <message>" when
// the first result's status code is present and not 0, else nothing.
std::optional<std::string> refusalOf(const boost::json::value& answer) {
  const auto* result = answer.is_object() ? member(answer.get_object(), "result") : nullptr;
  if (!result || !result->is_array() || result->get_array().empty()) return std::nullopt;
  const auto* status = orvlib::json::findMember(result->get_array().front(), "status");
  if (!status || !status->is_object()) return std::nullopt;
  const auto* code = orvlib::json::findMember(*status, "code");
  auto number = code ? orvlib::json::asNumber(*code) : std::nullopt;
  if (!number || *number == 0) return std::nullopt;
  std::string message;
  if (const auto* m = orvlib::json::findMember(*status, "message"); m && m->is_string()) {
    message = std::string(m->get_string());
  }
  return util::sprintf("error status %v : %s", util::goFloat(*number), message);
}

void writeLine(util::TabWriter& table, const DeviceRow& row, std::string_view sn,
               std::string_view role, std::string_view build, std::string_view vdoms) {
  table.WriteAll(row.name, "\t", row.platform, "\t", sn, "\t", row.ip, "\t", row.adom, "\t",
                 row.version, "\t", build, "\t", row.haName, "\t", role, "\t", row.connStatus, "\t",
                 vdoms, "\n");
}

constexpr std::string_view kHeader =
    "Device name\tPlatform\tSN\tIP\tADOM\tVersion\tBuild\tHA Name\tHA Role\tConnection\tVDOMs\n";

}  // namespace

DeviceRow deviceRowOf(const boost::json::object& record, std::string_view adom) {
  DeviceRow row;
  row.name = textOf(record, "name");
  row.platform = textOf(record, "platform_str");
  row.sn = textOf(record, "sn");
  row.ip = textOf(record, "ip");
  row.adom = std::string(adom);
  row.version = versionOf(record);
  if (const auto* build = member(record, "build")) {
    if (auto number = orvlib::json::asNumber(*build)) {
      row.build = *number;
    } else if (build->is_string()) {
      row.build = std::string(build->get_string());
    }
  }
  row.haName = textOf(record, "ha_group_name");
  const auto* haGroup = member(record, "ha_group_name");
  row.master = !(haGroup && isString(*haGroup, ""));
  row.connStatus = textOf(record, "conn_status");
  row.vdomEnabled = vdomEnabledOf(record);
  if (row.vdomEnabled) {
    if (const auto* vdoms = member(record, "vdom"); vdoms && vdoms->is_array()) {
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
        if (role && isString(*role, "slave")) row.memberSns.push_back(textOf(m.get_object(), "sn"));
      }
    }
  }
  return row;
}

namespace {

void appendPacked(std::string& out, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

std::string_view takePacked(std::string_view& in) {
  std::uint32_t size = 0;
  std::memcpy(&size, in.data(), sizeof size);
  std::string_view text = in.substr(sizeof size, size);
  in.remove_prefix(sizeof size + size);
  return text;
}

}  // namespace

PackedRow::PackedRow(const DeviceRow& row)
    : vdomCount_(static_cast<std::uint32_t>(row.vdomCount)),
      buildKind_(static_cast<std::uint8_t>(row.build.index())),
      master_(row.master),
      vdomEnabled_(row.vdomEnabled) {
  const std::string* buildText = std::get_if<std::string>(&row.build);
  if (const auto* number = std::get_if<double>(&row.build)) buildNumber_ = *number;
  const std::string_view buildString = buildText ? std::string_view(*buildText) : "";
  const std::string_view texts[] = {row.name,       row.platform, row.sn,      row.ip,
                                    row.adom,       row.version,  buildString, row.haName,
                                    row.connStatus, row.vdomList};
  std::size_t size = 4 * (std::size(texts) + 1 + row.memberSns.size());
  for (auto text : texts) size += text.size();
  for (const auto& sn : row.memberSns) size += sn.size();
  texts_.reserve(size);
  for (auto text : texts) appendPacked(texts_, text);
  const auto members = static_cast<std::uint32_t>(row.memberSns.size());
  texts_.append(reinterpret_cast<const char*>(&members), sizeof members);
  for (const auto& sn : row.memberSns) appendPacked(texts_, sn);
}

DeviceRow PackedRow::unpack() const {
  DeviceRow row;
  std::string_view in = texts_;
  for (std::string* field : {&row.name, &row.platform, &row.sn, &row.ip, &row.adom, &row.version}) {
    *field = takePacked(in);
  }
  std::string_view buildText = takePacked(in);
  if (buildKind_ == 1) row.build = buildNumber_;
  if (buildKind_ == 2) row.build = std::string(buildText);
  for (std::string* field : {&row.haName, &row.connStatus, &row.vdomList}) *field = takePacked(in);
  std::uint32_t members = 0;
  std::memcpy(&members, in.data(), sizeof members);
  in.remove_prefix(sizeof members);
  for (std::uint32_t i = 0; i < members; ++i) row.memberSns.emplace_back(takePacked(in));
  row.master = master_;
  row.vdomEnabled = vdomEnabled_;
  row.vdomCount = vdomCount_;
  return row;
}

std::string_view roleOf(const DeviceRow& row) { return row.master ? "master" : "standalone"; }

std::string buildText(const DeviceRow& row) {
  if (const auto* number = std::get_if<double>(&row.build)) return wholeNumber(*number);
  if (const auto* text = std::get_if<std::string>(&row.build)) return *text;
  return {};
}

std::string vdomColumn(const DeviceRow& row) {
  return row.vdomEnabled ? util::sprintf("enabled(%d)", row.vdomCount) : std::string("disabled");
}

std::string sortedJson(const boost::json::value& value) {
  std::string out;
  appendSortedJson(out, value);
  return out;
}

std::string_view goTypeName(const boost::json::value* value) {
  if (!value) return "<nil>";
  switch (value->kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "float64";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "[]interface {}";
    case boost::json::kind::object:
      return "map[string]interface {}";
  }
  return "<nil>";
}

void commandListDevices::parseParameters(const std::vector<std::string>& args) {
  orvlib::log().trace("listDevices: parsing parameters: %v", args);
  util::FlagSet flags("listDevices", util::ErrorHandling::ExitOnError, std::cerr);
  flags.SetUsage([&] {
    flags.Output() << meta.Long << "\n\n";
    flags.Output() << "Usage of " << flags.Name() << ":\n";
    flags.PrintDefaults();
  });
  bool& onlyMasterFlag = flags.Bool("only-master", false, "Shows only the masters for a cluster");
  std::string& excelFlag = flags.String("excel", "", "Excel file to save device list");
  (void)flags.Parse(args);  // ExitOnError: a rejected option ends the process
  onlyMaster = onlyMasterFlag;
  excel = excelFlag;
}

void commandListDevices::init(orvlib::OrvaneClient& c, orvlib::Auth& a) {
  client = &c;
  auth = &a;
}

void commandListDevices::Do() {
  util::Logger& log = orvlib::log();
  util::TabWriter table(std::cout);
  table.Write(kHeader);

  auto answer = orvlib::GetAdoms(*client);
  if (!answer) {
    log.critical("Cannot retrieve adoms : %s", answer.error());
    util::exitProcess(1);
  }
  // A refusal would otherwise look like a server without ADOMs.
  if (!answer->Result.empty() && answer->Result.front().Status.Code != 0) {
    const auto& status = answer->Result.front().Status;
    log.critical("Cannot retrieve adoms : %s",
                 util::sprintf("error status %d : %s", status.Code, status.Message));
    util::exitProcess(1);
  }
  std::vector<std::string> adoms;
  for (auto& adom : orvlib::adomsOf(*answer)) {
    // An entry without a name cannot be asked for its devices.
    if (adom.Name.empty()) {
      log.debug("Skipping an ADOM without a name");
      continue;
    }
    adoms.push_back(std::move(adom.Name));
  }
  answer = {};  // the answer is not needed any more

  const std::string& wanted = globalOptions().adom;
  if (!wanted.empty()) {
    if (std::find(adoms.begin(), adoms.end(), wanted) == adoms.end()) {
      log.critical("The ADOM %s does not exists", wanted);
      util::exitProcess(1);
    }
    adoms = {wanted};
  }

  // Only what the workbook shows is kept, not the whole records.
  std::deque<PackedRow> exported;  // no reallocation peak while growing
  const bool exporting = !excel.empty();
  for (const auto& adom : adoms) {
    auto devices = orvlib::ListDeviceInAdom(*client, adom);
    if (!devices) {
      log.critical("List device error : %s", devices.error());
      util::exitProcess(1);
    }
    // A refused device list would otherwise silently leave the ADOM out.
    if (auto refusal = refusalOf(*devices)) {
      log.critical("List device error : %s", *refusal);
      util::exitProcess(1);
    }
    const boost::json::array* records = deviceListOf(*devices);
    if (!records) continue;
    for (const auto& entry : *records) {
      if (!entry.is_object()) {
        log.debug("Skipping a device entry of ADOM %s that is not an object", adom);
        continue;
      }
      const auto& record = entry.get_object();
      if (log.enabled(util::Level::Trace)) {
        log.trace(sortedJson(entry));
        log.trace("FLAG TYPE %s", goTypeName(member(record, "flags")));
      }
      DeviceRow row = deviceRowOf(record, adom);
      const std::string build = buildText(row);
      const std::string vdoms = vdomColumn(row);
      writeLine(table, row, row.sn, roleOf(row), build, vdoms);
      if (row.master && !onlyMaster) {
        for (const auto& sn : row.memberSns) writeLine(table, row, sn, "slave", build, vdoms);
      }
      if (exporting) exported.emplace_back(row);
    }
  }

  if (exporting) {
    if (auto saved = exportToExcel(exported, excel, onlyMaster); !saved) {
      log.error("Impossible to export to Excel: %s", saved.error());
    }
  }
  table.Flush();
}

void registerListDevices() {
  orvlib::log().trace("listDevices: registering myself");
  auto command = std::make_unique<commandListDevices>();
  command->meta =
      commandInfo{"listDevices", "List devices managed by Orvane (with possible Excel export)",
                  "List devices managed by Orvane (with possible Excel export).", command.get()};
  registerCommand(command->meta.name, command->meta.Short, command->meta.Long, std::move(command));
}

}  // namespace orvcli
