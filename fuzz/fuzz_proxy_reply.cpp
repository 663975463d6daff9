// The proxy reply of a configuration backup: the streaming decoder (the body
// in two pieces, configurations decoded to disk),
// the assignment of each answer to a device of the batch and the removal of
// every configuration not saved.
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "fuzz/support.hpp"
#include "orv-cli/backup/backup_batch.hpp"
#include "orvanelib/backup/backup.hpp"

namespace {

// A folder of its own for the configurations received.
const std::string& scratchFolder() {
  static const std::string folder = [] {
    std::string pattern = "/tmp/fuzz_proxy_reply_XXXXXX";
    return std::string(::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp");
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::quietLibraryLog();
  const std::string_view body = fuzzing::asText(data, size);

  orvlib::ProxyReplySink sink(scratchFolder());
  const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  if (!sink.write(body.substr(0, cut)) || !sink.write(body.substr(cut))) return 0;
  std::vector<orvlib::ProxyAnswer> answers = sink.finish();

  // A batch that holds the answers' first targets in reverse order (so that
  // assignment by name runs), a name listed twice, and one no answer names.
  std::vector<orvlib::AdomDeviceTuple> batch(2);
  for (std::size_t i = 0; i < std::min<std::size_t>(answers.size(), 3); ++i) {
    batch.emplace(batch.begin(), orvlib::AdomDeviceTuple{.Devicename = answers[i].Target});
  }
  batch[batch.size() - 2].Devicename = batch.front().Devicename;
  batch.back().Devicename = "never-answered";
  orvcli::assignAnswers(answers, batch);
  return 0;  // the batch goes, and with it every temporary file
}
