// An earlier metrics file (-metrics FILE) as any text: the last-success time
// read back from it is absent or a finite number >= 0, and a file the tool
// renders gives back the time it was rendered with.
#include <cmath>
#include <cstdlib>

#include "fuzz/support.hpp"
#include "orvanelib/archive/backup_metrics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzing::asText(data, size);
  for (std::string_view server : {std::string_view("s:1"), text.substr(0, 16)}) {
    if (auto carried = orvcli::lastSuccessIn(text, server)) {
      if (!std::isfinite(*carried) || *carried < 0) std::abort();
    }
  }
  orvcli::RunRecord run;
  run.server.target = std::string(text.substr(0, 64));
  run.status = 1;
  if (orvcli::lastSuccessIn(orvcli::renderBackupMetrics(run, 1234), run.server.target) != 1234) {
    std::abort();
  }
  return 0;
}
