#include "orv-cli/backup/backup_lanes.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "orv-cli/backup/backup_driver.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "orvanelib/transport/session.hpp"
#include "util/interrupt.hpp"
#include "util/progress.hpp"

namespace orvcli {

using orvlib::AdomDeviceTuple;
using orvlib::log;

namespace {

// One connection of the session with at most one proxy request in flight.
struct Lane {
  std::unique_ptr<orvlib::HttpClient> ownHttp;  // null for the run's own connection
  orvlib::OrvaneClient client;
  std::future<orvlib::BackupFetch> job;
  std::string session;  // the one the job's request carries
};

// Stops the lanes' transfers and waits for them, however the run leaves. A
// fetch not started yet (a single lane's, made when its answer is taken) is
// dropped unsent.
class LaneStopper {
 public:
  LaneStopper(std::vector<Lane>& lanes, std::atomic<bool>& cancel)
      : lanes_(lanes), cancel_(cancel) {}
  ~LaneStopper() {
    cancel_.store(true);
    for (Lane& lane : lanes_) {
      if (!lane.job.valid()) continue;
      if (lane.job.wait_for(std::chrono::seconds(0)) == std::future_status::deferred) continue;
      lane.job.wait();
    }
  }
  LaneStopper(const LaneStopper&) = delete;
  LaneStopper& operator=(const LaneStopper&) = delete;

 private:
  std::vector<Lane>& lanes_;
  std::atomic<bool>& cancel_;
};

std::vector<Lane> openLanes(orvlib::OrvaneClient& client, std::size_t count) {
  std::vector<Lane> lanes(count);
  for (std::size_t i = 0; i < count; ++i) {
    lanes[i].client = client;
    if (i == 0) continue;  // the first lane uses the run's connection
    lanes[i].ownHttp = orvlib::newHttpClient();
    lanes[i].client.Config.HTTPCon = lanes[i].ownHttp.get();
  }
  return lanes;
}

// A batch the server refused with its no-permission code: when the session
// ended, the run logs in again (on the lane's connection, idle now) and
// sends the batch again, once; the server refused it, so it was not carried
// out. Sets `stop` to the reason the run ends when that does not work.
orvlib::BackupFetch afterRefusal(Lane& lane, orvlib::OrvaneClient& client,
                                 std::span<AdomDeviceTuple> batch, orvlib::BackupFetch fetch,
                                 const std::string& folder, std::string& stop) {
  if (fetch.status.Code != orvlib::kNoPermissionCode) return fetch;
  const orvlib::StatusStruct refusal{fetch.status.Code, fetch.status.Message};
  lane.client.Session = client.Session;
  auto renewed = orvlib::renewEndedSession(lane.client, lane.session, refusal);
  client.Session = lane.client.Session;
  if (!renewed) {
    stop = renewed.error().text;
    return fetch;
  }
  if (!*renewed) return fetch;
  fetch = orvlib::fetchBackups(lane.client, orvlib::backupRequestBody(client.Session, batch),
                               folder);
  if (fetch.status.Code == orvlib::kNoPermissionCode) {
    stop = orvlib::refusedAfterRenewal(refusal).text;
  }
  return fetch;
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
  const std::size_t laneCount =
      std::min(static_cast<std::size_t>(run.options.parallel), bounds.size());
  // A single lane needs no thread: its fetch is made on this one when its
  // answer is taken, so each request goes out after the batch before it is
  // written, as one at a time would.
  const std::launch policy = laneCount == 1 ? std::launch::deferred : std::launch::async;

  std::atomic<bool> cancel{false};
  std::vector<Lane> lanes = openLanes(client, laneCount);
  LaneStopper stopper(lanes, cancel);
  auto submit = [&](std::size_t k) {
    Lane& lane = lanes[k % laneCount];
    std::string body = orvlib::backupRequestBody(client.Session, slice(k));
    lane.session = client.Session;
    lane.job = std::async(policy, [&lane, &cancel, folder = run.folder, body = std::move(body)] {
      return orvlib::fetchBackups(lane.client, body, folder, &cancel);
    });
  };
  for (std::size_t k = 0; k < laneCount; ++k) submit(k);
  for (std::size_t k = 0; k < bounds.size(); ++k) {
    // A stop signal ends the run between batches; the files saved so far stay.
    if (util::interruptRequested()) {
      tally.interrupted = true;
      return tally;
    }
    Lane& lane = lanes[k % laneCount];
    std::string stop;
    orvlib::BackupFetch fetch =
        afterRefusal(lane, client, slice(k), lane.job.get(), run.folder, stop);
    if (!stop.empty()) {
      // The batches in flight carry the ended session: their answers are
      // not waited for (the lanes' stopper cancels them).
      tally.stoppedBy = stop;
      return tally;
    }
    // The lane takes its next batch while this one is written.
    if (k + laneCount < bounds.size() && !util::interruptRequested()) submit(k + laneCount);
    // Batch k's answer, logged and written in batch order however it was fetched.
    orvlib::describeBackupRequest(client.Session, slice(k));
    orvlib::logFetchFailure(fetch);
    // A batch cut short by a stop signal: what arrived is saved, and the
    // run was stopped rather than failed, also in its last batch.
    const bool cut = !fetch.answers && util::interruptRequested();
    tally += settleSlice(slice(k), std::move(fetch.answers), run);
    progress.update(tally.selected, tally.bytesSaved);
    if (cut) {
      tally.interrupted = true;
      return tally;
    }
  }
  return tally;
}

}  // namespace orvcli
