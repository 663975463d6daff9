#include "orv-cli/backup/backup_lanes.hpp"

#include <atomic>
#include <cassert>
#include <mutex>
#include <string>
#include <vector>

#include "orv-cli/backup/backup_driver.hpp"
#include "orv-cli/backup/batch_settler.hpp"
#include "orv-cli/read_lanes.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "orvanelib/transport/session.hpp"
#include "util/interrupt.hpp"
#include "util/progress.hpp"

namespace orvcli {

using orvlib::AdomDeviceTuple;
using orvlib::log;

namespace {

// One batch's answer as a lane fetched it, and the reason the run ends when
// the session ended and no new one could be had (empty otherwise).
struct LaneFetch {
  orvlib::BackupFetch fetch;
  std::string stop;
};

// The session the next request carries: the one the last renewal made, when
// a lane of the run logged in again.
void takeRenewedSession(orvlib::OrvaneClient& client) {
  if (client.Config.Auth == nullptr) return;
  std::lock_guard lock(orvlib::sessionStateMutex());
  if (!client.Config.Auth->Renewed.empty()) client.Session = client.Config.Auth->Renewed;
}

// Fetches one batch on the lane's connection. A batch the server refused
// with its no-permission code: when the session ended, the lane logs in
// again (shared by the lanes: one renewal, the others take its session) and
// sends the batch again, once; the server refused it, so it was not carried
// out.
// With a single lane, the digest and writes of its configurations get a
// thread beside it; several lanes already hash beside one another, each
// keeping only its own blocks.
LaneFetch fetchBatch(orvlib::OrvaneClient& lane, std::span<AdomDeviceTuple> batch,
                     const std::string& folder, const std::atomic<bool>& cancel, bool beside) {
  LaneFetch out;
  takeRenewedSession(lane);
  const std::string sent = lane.Session;
  out.fetch =
      orvlib::fetchBackups(lane, orvlib::backupRequestBody(sent, batch), folder, &cancel, beside);
  if (out.fetch.status.Code != orvlib::kNoPermissionCode) return out;
  const orvlib::StatusStruct refusal{out.fetch.status.Code, out.fetch.status.Message};
  auto renewed = orvlib::renewEndedSession(lane, sent, refusal);
  if (!renewed) {
    out.stop = renewed.error().text;
    return out;
  }
  if (!*renewed) return out;
  out.fetch = orvlib::fetchBackups(lane, orvlib::backupRequestBody(lane.Session, batch), folder,
                                   &cancel, beside);
  if (out.fetch.status.Code == orvlib::kNoPermissionCode) {
    out.stop = orvlib::refusedAfterRenewal(refusal).text;
  }
  return out;
}

}  // namespace

BackupTally runBatches(orvlib::OrvaneClient& client, std::span<AdomDeviceTuple> devices,
                       std::size_t batchSize, BackupRun& run) {
  assert(run.options.parallel >= 1);  // checked with the command's options
  const auto bounds = batchBounds(devices.size(), batchSize);
  auto slice = [&](std::size_t k) {
    return devices.subspan(bounds[k].first, bounds[k].second - bounds[k].first);
  };
  BackupTally tally;
  util::ProgressLine progress(log(), "devices", devices.size());
  // One batch in flight per lane; a single lane fetches on this thread when
  // its answer is taken, so each request goes out after the batch before it
  // is written, as one at a time would. Leaving the loop cancels the
  // transfers in flight (the configurations not saved leave no file).
  const auto lanes = static_cast<std::size_t>(run.options.parallel);
  OrderedReads<LaneFetch> reads(
      client, bounds.size(), LaneShape{lanes, lanes},
      [&slice, folder = run.folder, beside = lanes == 1](orvlib::OrvaneClient& lane, std::size_t k,
                                                         const std::atomic<bool>& cancel) {
        return fetchBatch(lane, slice(k), folder, cancel, beside);
      });
  // Batch k's files are flushed while batch k + 1 is received; every batch
  // is reported once on disk, in order, also when the run ends early.
  BatchSettler settler(run);
  auto settleAll = [&] {
    tally += settler.finish();
    progress.update(tally.selected, tally.bytesSaved);
  };
  for (std::size_t k = 0; k < bounds.size(); ++k) {
    // A stop signal ends the run between batches; the files saved so far stay.
    if (util::interruptRequested()) {
      settleAll();
      tally.interrupted = true;
      return tally;
    }
    // What batch k logs before its devices waits for the batches before it.
    std::vector<std::string> lines;
    LaneFetch taken;
    {
      util::DeferredLines deferred;
      taken = reads.take(k);
      takeRenewedSession(client);
      if (taken.stop.empty()) {
        // Batch k's answer, logged and written in batch order however it was fetched.
        orvlib::describeBackupRequest(client.Session, slice(k));
        orvlib::logFetchFailure(taken.fetch);
      }
      lines = deferred.take();
    }
    if (!taken.stop.empty()) {
      // The batches in flight carry the ended session: their answers are
      // not waited for.
      settleAll();
      log().replay(lines);
      tally.stoppedBy = taken.stop;
      return tally;
    }
    orvlib::BackupFetch& fetch = taken.fetch;
    // A batch cut short by a stop signal: what arrived is saved, and the
    // run was stopped rather than failed, also in its last batch.
    const bool cut = !fetch.answers && util::interruptRequested();
    tally += settler.add(slice(k), std::move(fetch.answers), std::move(lines));
    progress.update(tally.selected, tally.bytesSaved);
    if (cut) {
      settleAll();
      tally.interrupted = true;
      return tally;
    }
  }
  settleAll();
  return tally;
}

}  // namespace orvcli
