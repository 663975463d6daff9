/*
 * Holds batches in two groups, one gathering and one being flushed, and reports a group only after
 * its flush. Adding a batch stages it into the gathering group, which moves to the flusher as soon
 * as that is idle; finish drains both groups, the older first.
 */
#include "orv-cli/backup/batch_settler.hpp"

#include <utility>

#include "orvanelib/transport/liblog.hpp"
#include "util/log.hpp"

namespace orvcli {

BatchSettler::BatchSettler(BackupRun& run, SettleLimits limits) : run_(run), limits_(limits) {}

BatchSettler::~BatchSettler() = default;

BackupTally BatchSettler::add(std::span<orvlib::AdomDeviceTuple> batch,
                              util::Result<std::vector<orvlib::ProxyAnswer>> reply,
                              std::vector<std::string> lines) {
  {
    util::DeferredLines deferred;
    orvlib::log().replay(lines);
    StagedSlice staged = stageSlice(batch, std::move(reply), run_, next_.files);
    for (const DeviceSave& save : staged.saves) next_.bytes += save.size;
    next_.slices.emplace_back(deferred.take(), std::move(staged));
  }
  BackupTally tally;
  // The group flushing is reported as soon as it is on disk; the one
  // gathering waits for it only when it is full.
  const bool full = next_.files.size() >= limits_.files || next_.bytes >= limits_.bytes;
  // With the default limits, a gathering group of 256 files waits here for a running flush, while
  // one of 255 small files goes on gathering.
  if (flusher_.busy() && (full || flusher_.done())) tally += reportFlushing();
  if (!flusher_.busy()) startNext();
  return tally;
}

BackupTally BatchSettler::finish() {
  BackupTally tally;
  if (flusher_.busy()) tally += reportFlushing();
  if (!next_.slices.empty()) {
    startNext();
    tally += reportFlushing();
  }
  return tally;
}

// Call only with the flusher idle and its last group reported, since flushing_ is overwritten. The
// slices stay behind for reportFlushing.
void BatchSettler::startNext() {
  flushing_ = std::move(next_);
  next_ = Group{};
  flusher_.start(std::move(flushing_.files));
}

BackupTally BatchSettler::reportFlushing() {
  const std::vector<util::Result<void>> flushed = flusher_.take();
  BackupTally tally;
  for (auto& [lines, slice] : flushing_.slices) {
    orvlib::log().replay(lines);
    tally += reportSlice(slice, flushed, run_);
  }
  flushing_ = Group{};
  return tally;
}

}  // namespace orvcli
