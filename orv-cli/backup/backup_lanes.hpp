// The batch loop of a getConfigs run: up to -parallel proxy requests in
// flight, each lane on a connection of its own (one lane is the run's own
// connection, fetching on the main thread); the answers are settled in batch
// order either way.
#pragma once

#include <cstddef>
#include <span>

#include "orv-cli/backup/backup_batch.hpp"
#include "orv-cli/backup/backup_outcome.hpp"
#include "orvanelib/backup/backup.hpp"
#include "orvanelib/transport/client.hpp"

namespace orvcli {

// Runs every batch of `batchSize` devices of `devices`, with up to
// `run.options.parallel` (at least 1) proxy requests in flight, and returns
// the tally.
// Ends the run at an interrupt (between batches; the transfers in flight
// stop and the configurations not saved leave no file), marking the tally
// interrupted, also when the signal cut the last batch short.
BackupTally runBatches(orvlib::OrvaneClient& client, std::span<orvlib::AdomDeviceTuple> devices,
                       std::size_t batchSize, BackupRun& run);

}  // namespace orvcli
