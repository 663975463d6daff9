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

// The devices a run selected, in its batches (the last one holds the
// remainder): the storage of a batch goes once the batch is settled, so
// that a fleet's list is not held to the end of the run.
class DeviceBatches {
 public:
  explicit DeviceBatches(std::size_t size) : size_(std::max<std::size_t>(size, 1)) {}
  // Up to `more` devices are about to be added (the storage of a batch is
  // sized for them, not grown).
  // expect(0): no more for now (a batch sized for more than came is cut).
  void expect(std::size_t more);
  void push(orvlib::AdomDeviceTuple device);
  std::size_t count() const { return count_; }
  std::size_t batches() const { return batches_.size(); }
  std::span<orvlib::AdomDeviceTuple> batch(std::size_t k) { return batches_[k]; }
  // The storage of batch k goes (its devices are settled).
  void release(std::size_t k) { std::vector<orvlib::AdomDeviceTuple>().swap(batches_[k]); }

 private:
  std::size_t size_;
  std::size_t expected_ = 0;
  std::size_t count_ = 0;
  std::vector<std::vector<orvlib::AdomDeviceTuple>> batches_;
};

// Runs every batch of `devices`, with up to
// `run.options.parallel` (at least 1) proxy requests in flight, and returns
// the tally.
// Ends the run at an interrupt (between batches; the transfers in flight
// stop and the configurations not saved leave no file), marking the tally
// interrupted, also when the signal cut the last batch short.
BackupTally runBatches(orvlib::OrvaneClient& client, DeviceBatches& devices, BackupRun& run);

}  // namespace orvcli
