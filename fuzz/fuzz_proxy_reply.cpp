// The proxy reply of a configuration backup: the streaming decoder, then the
// assignment of each answer to a device of the batch and the decoding of its
// configuration (plain or Base64).
#include <algorithm>

#include "fuzz/support.hpp"
#include "orv-cli/backup_driver.hpp"
#include "orvanelib/backup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::quietLibraryLog();
  orvlib::BackupResultStruct reply = orvlib::decodeBackupResult(fuzzing::asText(data, size));
  if (reply.Result.empty()) return 0;
  std::vector<orvlib::BackupStruct>& answers = reply.Result.front().Data;

  // A batch that holds the answers' first targets in reverse order (so that
  // assignment by name runs), a name listed twice, and one no answer names.
  std::vector<orvlib::AdomDeviceTuple> batch(2);
  for (std::size_t i = 0; i < std::min<std::size_t>(answers.size(), 3); ++i) {
    batch.emplace(batch.begin(), orvlib::AdomDeviceTuple{.Devicename = answers[i].Target});
  }
  batch[batch.size() - 2].Devicename = batch.front().Devicename;
  batch.back().Devicename = "never-answered";
  orvcli::assignAnswers(answers, batch);
  return 0;
}
