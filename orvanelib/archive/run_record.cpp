#include "orvanelib/archive/run_record.hpp"

#include <algorithm>

namespace orvcli {

std::string_view outcomeName(RecordOutcome outcome) {
  switch (outcome) {
    case RecordOutcome::Saved:
      return "saved";
    case RecordOutcome::Unchanged:
      return "unchanged";
    case RecordOutcome::Failed:
      return "failed";
    case RecordOutcome::NotConnected:
      return "not-connected";
  }
  return "failed";
}

std::size_t RunRecord::count(RecordOutcome outcome) const {
  return static_cast<std::size_t>(std::count_if(
      devices.begin(), devices.end(), [&](const DeviceRecord& d) { return d.outcome == outcome; }));
}

}  // namespace orvcli
