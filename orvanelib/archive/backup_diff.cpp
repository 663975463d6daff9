#include "orvanelib/archive/backup_diff.hpp"

#include <memory>

#include "orvanelib/archive/git_module.hpp"
#include "orvanelib/backup/config_secrets.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvcli {

BackupDiff::BackupDiff(const GitModule& git) : differ_(git.newDiffer()) {}

BackupDiff::~BackupDiff() = default;

void BackupDiff::changed(const std::string& adom, const std::string& device,
                         std::string_view earlier, std::string_view current) {
  const std::string path = adom + "/" + device + ".conf";
  auto diff =
      differ_->unifiedDiff(path, orvlib::redactSecrets(earlier), orvlib::redactSecrets(current));
  if (!diff) {
    // The backup itself is sound; only tonight's summary lacks this device.
    orvlib::log().warning("%s", diff.error());
    return;
  }
  text_ += *diff;
}

void BackupDiff::first(const std::string& adom, const std::string& device) {
  text_ += "new device: " + adom + "/" + device + "\n";
}

void BackupDiff::withoutBasis(const std::string& adom, const std::string& device) {
  text_ += "no intact earlier copy: " + adom + "/" + device + "\n";
}

}  // namespace orvcli
