// The batch loop of a getConfigs run: up to -parallel proxy requests in
// flight, each lane on a connection of its own (one lane is the run's own
// connection, fetching on the main thread); the answers are settled in batch
// order either way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "orv-cli/backup/backup_batch.hpp"
#include "orv-cli/backup/backup_outcome.hpp"
#include "orvanelib/backup/backup.hpp"
#include "orvanelib/transport/client.hpp"

namespace orvcli {

// The [start, end) positions of consecutive batches of `size` (>= 1) over
// `count` devices; the last batch holds the remainder.
inline std::vector<std::pair<std::size_t, std::size_t>> batchBounds(std::size_t count,
                                                                    std::size_t size) {
  std::vector<std::pair<std::size_t, std::size_t>> bounds;
  if (size == 0) return bounds;
  for (std::size_t start = 0; start < count; start += size) {
    bounds.emplace_back(start, std::min(start + size, count));
    if (count - start <= size) break;  // no overflow of start + size near SIZE_MAX
  }
  return bounds;
}

// Runs every batch of `batchSize` devices of `devices`, with up to
// `run.options.parallel` (at least 1) proxy requests in flight, and returns
// the tally.
// Ends the run at an interrupt (between batches; the transfers in flight
// stop and the configurations not saved leave no file), marking the tally
// interrupted, also when the signal cut the last batch short.
BackupTally runBatches(orvlib::OrvaneClient& client, std::span<orvlib::AdomDeviceTuple> devices,
                       std::size_t batchSize, BackupRun& run);

}  // namespace orvcli
