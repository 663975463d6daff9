// The batch loop of a getConfigs run: up to -parallel proxy requests in
// flight, each lane on a connection of its own (one lane is the run's own
// connection, fetching on the main thread); the answers are settled in batch
// order either way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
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
// remainder), kept as their texts until a batch is first used: a batch is
// made whole when it is first asked for (from any thread) and goes once it
// is settled, so that a fleet's list is not held whole through the run.
// It keeps what selection fills of each device (its ADOM, name, connection
// state and the device part of its metadata); the rest starts empty.
class DeviceBatches {
 public:
  explicit DeviceBatches(std::size_t size) : size_(std::max<std::size_t>(size, 1)) {}
  DeviceBatches(const DeviceBatches&) = delete;
  DeviceBatches& operator=(const DeviceBatches&) = delete;
  void push(const orvlib::AdomDeviceTuple& device);
  std::size_t count() const { return count_; }
  std::size_t batches() const { return batches_.size(); }
  // The devices in the batches up to and with batch k.
  std::size_t end(std::size_t k) const { return k * size_ + std::min(size_, count_ - k * size_); }
  // Batch k, made whole at its first use; it stays until released.
  std::span<orvlib::AdomDeviceTuple> batch(std::size_t k);
  // The storage of batch k goes (its devices are settled).
  void release(std::size_t k);

 private:
  struct Batch {
    std::string texts;                             // of each device, one after the other
    std::vector<std::uint32_t> ends;               // of each text in `texts`, seven per device
    std::vector<std::uint32_t> adoms;              // per device, in adoms_
    std::vector<orvlib::AdomDeviceTuple> devices;  // once made whole
    bool whole = false;
  };
  std::size_t size_;
  std::size_t count_ = 0;
  std::vector<std::string> adoms_;
  std::vector<Batch> batches_;
  std::mutex mutex_;
};

// Runs every batch of `devices`, with up to
// `run.options.parallel` (at least 1) proxy requests in flight, and returns
// the tally.
// Ends the run at an interrupt (between batches; the transfers in flight
// stop and the configurations not saved leave no file), marking the tally
// interrupted, also when the signal cut the last batch short.
BackupTally runBatches(orvlib::OrvaneClient& client, DeviceBatches& devices, BackupRun& run);

}  // namespace orvcli
