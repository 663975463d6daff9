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

void DeviceBatches::push(const AdomDeviceTuple& device) {
  if (batches_.empty() || batches_.back().adoms.size() == size_) batches_.emplace_back();
  Batch& batch = batches_.back();
  if (adoms_.empty() || adoms_.back() != device.Adom) adoms_.push_back(device.Adom);
  batch.adoms.push_back(static_cast<std::uint32_t>(adoms_.size() - 1));
  for (const std::string* text :
       {&device.Devicename, &device.ConnStatus, &device.Meta.Device, &device.Meta.Hostname,
        &device.Meta.Ip, &device.Meta.Sn, &device.Meta.Platform}) {
    batch.texts += *text;
    batch.ends.push_back(static_cast<std::uint32_t>(batch.texts.size()));
  }
  ++count_;
}

std::span<AdomDeviceTuple> DeviceBatches::batch(std::size_t k) {
  std::lock_guard lock(mutex_);
  Batch& batch = batches_[k];
  if (batch.whole) return batch.devices;
  batch.devices.resize(batch.adoms.size());
  std::uint32_t start = 0;
  const std::uint32_t* end = batch.ends.data();
  for (std::size_t i = 0; i < batch.devices.size(); ++i) {
    AdomDeviceTuple& device = batch.devices[i];
    device.Adom = adoms_[batch.adoms[i]];
    for (std::string* text :
         {&device.Devicename, &device.ConnStatus, &device.Meta.Device, &device.Meta.Hostname,
          &device.Meta.Ip, &device.Meta.Sn, &device.Meta.Platform}) {
      text->assign(batch.texts, start, *end - start);
      start = *end++;
    }
  }
  // The texts are not needed once the batch is whole.
  std::string().swap(batch.texts);
  std::vector<std::uint32_t>().swap(batch.ends);
  std::vector<std::uint32_t>().swap(batch.adoms);
  batch.whole = true;
  return batch.devices;
}

void DeviceBatches::release(std::size_t k) {
  std::lock_guard lock(mutex_);
  batches_[k] = Batch{};
  batches_[k].whole = true;
}

BackupTally runBatches(orvlib::OrvaneClient& client, DeviceBatches& devices, BackupRun& run) {
  assert(run.options.parallel >= 1);  // checked with the command's options
  const std::size_t batches = devices.batches();
  auto slice = [&devices](std::size_t k) { return devices.batch(k); };
  // Batches settled so far, their devices' storage released: the tally
  // counts the devices settled, in batch order.
  std::size_t released = 0;
  BackupTally tally;
  auto release = [&] {
    while (released < batches && devices.end(released) <= tally.selected) {
      devices.release(released++);
    }
  };
  util::ProgressLine progress(log(), "devices", devices.count());
  // One batch in flight per lane; a single lane fetches on this thread when
  // its answer is taken, so each request goes out after the batch before it
  // is written, as one at a time would. Leaving the loop cancels the
  // transfers in flight (the configurations not saved leave no file).
  const auto lanes = static_cast<std::size_t>(run.options.parallel);
  OrderedReads<LaneFetch> reads(
      client, batches, LaneShape{lanes, lanes},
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
  for (std::size_t k = 0; k < batches; ++k) {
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
    release();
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
