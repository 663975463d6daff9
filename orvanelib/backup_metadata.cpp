#include "orvanelib/backup_metadata.hpp"

#include "util/gofmt.hpp"
#include "util/xmlwriter.hpp"

namespace orvlib {

std::string toGoValue(const BackupMetadata& m) {
  return util::goSprintf("{%s %s %s %s %s %s %s %s %s %s %s}", m.OrvIp, m.OrvSn, m.OrvHostname,
                       m.Device, m.Adom, m.Sn, m.Platform, m.Ip, m.Hostname, m.Downloaded, m.Sha1);
}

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

}  // namespace orvlib
