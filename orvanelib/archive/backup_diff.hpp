// What changed tonight (getConfigs -diff): one unified diff, three lines of
// context, per device whose configuration changed against its last intact
// backup, with "--- a/ADOM/DEVICE.conf" and "+++ b/ADOM/DEVICE.conf"
// headers; a device backed up for the first time is named on one line. Both
// sides are redacted first (orvlib::redactSecrets): the diff holds no
// encrypted secret, and a configuration whose secrets alone were encrypted
// afresh adds nothing. No change, no text: a quiet night's diff is empty.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvcli {

class GitDiffer;
struct GitModule;

class BackupDiff {
 public:
  // The patches come from the git module (see git_module.hpp), which holds
  // libgit2 for as long as the diff is made.
  explicit BackupDiff(const GitModule& git);
  ~BackupDiff();
  BackupDiff(const BackupDiff&) = delete;
  BackupDiff& operator=(const BackupDiff&) = delete;

  // The device changed from `earlier` to `current` (whole configurations).
  void changed(const std::string& adom, const std::string& device, std::string_view earlier,
               std::string_view current);
  // "new device: ADOM/DEVICE".
  void first(const std::string& adom, const std::string& device);
  // Changed, but no intact earlier copy is left to compare with:
  // "no intact earlier copy: ADOM/DEVICE".
  void withoutBasis(const std::string& adom, const std::string& device);

  const std::string& text() const { return text_; }

 private:
  std::unique_ptr<GitDiffer> differ_;
  std::string text_;
};

}  // namespace orvcli
