// The batches of a getConfigs run settled in order, each only once its files
// are on disk, while the disk and the network work at once: the files of the
// batches received so far are made durable on a thread of their own (one
// group at a time) while the next batches are received and written; each
// batch is reported (its log lines, "Saved ...", its records, the history,
// retention) once its group's flush is over, in batch order, its log lines
// after those of the batches before it, exactly as one batch at a time would
// have logged them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orv-cli/backup/backup_batch.hpp"
#include "orv-cli/backup/backup_outcome.hpp"
#include "util/batch_flusher.hpp"

namespace orvcli {

// How many files and bytes may wait in the group that is not yet flushing:
// past either, the next batch waits for the flush before it (open files and
// dirty pages stay bounded).
struct SettleLimits {
  std::size_t files = 256;
  std::uint64_t bytes = 64ULL << 20;
};

class BatchSettler {
 public:
  explicit BatchSettler(BackupRun& run, SettleLimits limits = {});
  // Without finish(): the group flushing is waited for; batches not reported
  // leave whole files or none, and are not reported.
  ~BatchSettler();
  BatchSettler(const BatchSettler&) = delete;
  BatchSettler& operator=(const BatchSettler&) = delete;

  // Batch `batch`'s answer (or its failure), as settleSlice takes it;
  // `lines`: what was logged for it before (its request, its transfer),
  // held and logged before its devices. Returns the tally of the batches
  // reported meanwhile (none, or earlier ones).
  BackupTally add(std::span<orvlib::AdomDeviceTuple> batch,
                  util::Result<std::vector<orvlib::ProxyAnswer>> reply,
                  std::vector<std::string> lines);
  // Every batch added made durable and reported; their tally.
  BackupTally finish();

 private:
  struct Group {
    util::DurableBatch files;
    // Per batch: the lines logged before its devices', and its devices.
    std::vector<std::pair<std::vector<std::string>, StagedSlice>> slices;
    std::uint64_t bytes = 0;
  };
  void startNext();
  BackupTally reportFlushing();

  BackupRun& run_;
  SettleLimits limits_;
  Group flushing_;  // its files handed to the flusher
  Group next_;
  util::BatchFlusher flusher_;  // destroyed first: waits for its commit
};

}  // namespace orvcli
