/*
 * Turns the metadata of a saved backup into text and back, and builds the file names that go with
 * it. The configuration and its XML share the stem adom-device-stamp and differ only in the
 * ending, so one name leads to the other. Rendering and parsing must agree on element and
 * attribute names, and the stamp reader undoes the name built for the XML file. The functions
 * share no state.
 */
#include "orvanelib/backup_metadata.hpp"

#include <pugixml.hpp>

#include <algorithm>

#include "util/gofmt.hpp"
#include "util/xmlwriter.hpp"

namespace orvlib {

std::string toGoValue(const BackupMetadata& m) {
  return util::goSprintf("{%s %s %s %s %s %s %s %s %s %s %s}", m.OrvIp, m.OrvSn, m.OrvHostname,
                       m.Device, m.Adom, m.Sn, m.Platform, m.Ip, m.Hostname, m.Downloaded, m.Sha1);
}

// The members sn, ip and hostname occur twice: the Orv ones as attributes of the root, the others
// as child elements. parseBackupMetadata relies on that split to tell them apart.
std::string renderBackupMetadata(const BackupMetadata& m) {
  util::XmlElement root{"orvane", {}, {}, {}};
  root.attr("ip", m.OrvIp).attr("sn", m.OrvSn).attr("hostname", m.OrvHostname);
  root.textChild("name", m.Device)
      .textChild("adom", m.Adom)
      .textChild("sn", m.Sn)
      .textChild("platform", m.Platform)
      .textChild("ip", m.Ip)
      .textChild("hostname", m.Hostname)
      .textChild("downloaded", m.Downloaded)
      .textChild("sha1", m.Sha1);
  return util::renderXml(root);
}

std::string backupConfigFileName(std::string_view adom, std::string_view device,
                                 std::string_view stamp) {
  return util::goSprintf("%s-%s-%s.conf", adom, device, stamp);
}

std::string backupMetadataFileName(std::string_view adom, std::string_view device,
                                   std::string_view stamp) {
  return util::goSprintf("%s-%s-%s.xml", adom, device, stamp);
}

// Twelve digits in local time, month first: 5 March 2024, 14:07:09 gives 030524140709. Sorting
// these as text therefore does not sort by year.
std::string backupTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%m%d%y%H%M%S", &local);
  return std::string(text, n);
}

util::Result<void> checkPlainFileName(std::string_view name) {
  if (name.empty()) return util::fail("the file name is empty");
  if (name == "." || name == "..") {
    return util::errorf("the file name %q names a directory", name);
  }
  if (name.find('\0') != std::string_view::npos) {
    return util::fail("the file name contains a NUL byte");
  }
  if (name.find('/') != std::string_view::npos) {
    return util::fail(
        "the file name contains a path separator '/' and would not be created in the "
        "working directory");
  }
  return {};
}

util::Result<BackupMetadata> parseBackupMetadata(std::string_view xml) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
  if (!parsed) return util::errorf("not XML: %s", parsed.description());
  const pugi::xml_node root = document.child("orvane");
  if (!root) return util::fail("no \"orvane\" root element");
  BackupMetadata meta;
  // pugixml gives an empty string for a missing attribute or child, so absence shows up only in
  // the checks below; the members not checked there may come back empty.
  meta.OrvIp = root.attribute("ip").value();
  meta.OrvSn = root.attribute("sn").value();
  meta.OrvHostname = root.attribute("hostname").value();
  meta.Device = root.child_value("name");
  meta.Adom = root.child_value("adom");
  meta.Sn = root.child_value("sn");
  meta.Platform = root.child_value("platform");
  meta.Ip = root.child_value("ip");
  meta.Hostname = root.child_value("hostname");
  meta.Downloaded = root.child_value("downloaded");
  meta.Sha1 = root.child_value("sha1");
  auto allOf = [](std::string_view text, auto test) {
    // all_of is true for an empty range, hence the separate test for emptiness.
    return !text.empty() && std::all_of(text.begin(), text.end(), test);
  };
  if (meta.Device.empty() || meta.Adom.empty()) return util::fail("no device or ADOM name");
  // Eighteen digits always fit a signed 64-bit integer, whose largest value has nineteen.
  if (meta.Downloaded.size() > 18 ||
      !allOf(meta.Downloaded, [](char c) { return c >= '0' && c <= '9'; })) {
    return util::errorf("downloaded time %q is not decimal seconds", meta.Downloaded);
  }
  if (meta.Sha1.size() != 40 || !allOf(meta.Sha1, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return util::errorf("sha1 %q is not 40 lowercase hex digits", meta.Sha1);
  }
  return meta;
}

std::string stampOfMetadataFileName(std::string_view fileName, std::string_view adom,
                                    std::string_view device) {
  const std::string prefix = util::goSprintf("%s-%s-", adom, device);
  constexpr std::string_view kEnding = ".xml";
  constexpr std::size_t kStampSize = 12;
  // The exact length keeps a longer device name from matching: for "root" and "fw1" it is 9 + 12 +
  // 4 = 25, while a file of "fw1-a" has 27. It also keeps substr within range.
  if (fileName.size() != prefix.size() + kStampSize + kEnding.size()) return {};
  if (!fileName.starts_with(prefix) || !fileName.ends_with(kEnding)) return {};
  std::string_view stamp = fileName.substr(prefix.size(), kStampSize);
  if (!std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  return std::string(stamp);
}

}  // namespace orvlib
