/*
 * Turns the proxy's reply for one batch of devices into files on disk and an outcome per device.
 * The work has three steps in a fixed order: stageSlice matches answers to devices, judges each
 * configuration and adds its files to a DurableBatch; the batch is committed; reportSlice then
 * reads the commit's results and settles each device. Between the steps a StagedSlice carries the
 * pending pairs, held log lines and counts, its saves sharing their index with the devices.
 * BackupRun holds what outlives a batch: the options, the claimed file names, the history and the
 * observer.
 */
#include "orv-cli/backup/backup_batch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "orv-cli/backup/backup_judge.hpp"
#include "orv-cli/backup/run_outcome.hpp"
#include "orvanelib/archive/backup_diff.hpp"
#include "orvanelib/archive/backup_pair.hpp"
#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/backup/config_secrets.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace orvcli {

using orvlib::AdomDeviceTuple;
using orvlib::BackupMetadata;
using orvlib::log;
using Kind = RecordOutcome;
using Change = DeviceRecord::Change;

// A decoding fault is only logged here. The configuration is still given to the device, and
// stageDevice refuses it if it reports damage.
void storeConfig(AdomDeviceTuple& device, std::shared_ptr<orvlib::ReceivedConfig> config) {
  config->end();
  if (const auto& fault = config->fault()) {
    log().error("decoding base64 failed, err :%s", fault->text());
  }
  log().debug("Config size: %d", config->size());
  device.Config = std::move(config);
}

// Matches by position first, then by name: with batch A, B and answers B, A, answer 0 differs from
// A and is found at position 1. The final clear also matters to stageDevice, which reads the use
// count to learn whether another device shares the configuration; references left in the answers
// would be counted too.
void assignAnswers(std::vector<orvlib::ProxyAnswer>& answers, std::span<AdomDeviceTuple> batch) {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    orvlib::ProxyAnswer& answer = answers[i];
    // The device is left without a configuration, which stageSlice later turns into a failure or a
    // skip.
    if (answer.Status.Code != 0) {
      log().error("Backup of %s failed: %s", answer.Target, answer.Status.Message);
      continue;
    }
    // Answers usually come in request order; an answer beyond the batch, or
    // for another name, is looked up by name.
    if (i < batch.size() && batch[i].Devicename == answer.Target) {
      log().debug("Parsing ORV response, could retrieve %s config", answer.Target);
      storeConfig(batch[i], answer.Response);
      continue;
    }
    log().debug("Parsing ORV response, config order have changed");
    // All matching positions are kept, so a name listed twice, say at 0 and 3, gives both devices
    // the same configuration object.
    std::vector<std::size_t> found;
    for (std::size_t j = 0; j < batch.size(); ++j) {
      if (batch[j].Devicename == answer.Target) {
        log().debug("Found device %s at position %d instead of position %d", answer.Target, i, j);
        found.push_back(j);
      }
    }
    if (found.empty()) {
      log().error("ORV added backup for target %s but it does not exist in requested VXR",
                  answer.Target);
      continue;
    }
    for (std::size_t j : found) storeConfig(batch[j], answer.Response);
  }
  // Configurations no device took are removed now.
  answers.clear();
}

namespace {

// Judges one device's received configuration and writes its pair into
// `batch`, filling `outcome`; the pair, when there is one, is reported by
// reportPair once the batch is on disk.
std::optional<StagedPair> stageDevice(AdomDeviceTuple& device, BackupRun& run, BackupTally& tally,
                                      DeviceRecord& outcome, util::DurableBatch& batch) {
  // Fills the record only; the callers log for themselves, because the logged text differs from
  // the reason.
  auto fail = [&](std::string reason) {
    outcome.outcome = Kind::Failed;
    outcome.reason = std::move(reason);
    return std::nullopt;
  };
  // Another device of the batch may hold the same answer: it then gets a copy.
  const bool shared = device.Config.use_count() > 1;
  orvlib::ReceivedConfig& config = *device.Config;
  // Checked before the name is claimed, so a damaged configuration does not block another device
  // with the same stem.
  if (auto damage = config.damage()) {
    log().error("Device %s (%s): configuration not saved: %s", device.Devicename, device.Adom,
                *damage);
    return fail(*damage);
  }
  const std::string stem = orvlib::backupStem(device.Adom, device.Devicename);
  // The claim lasts for the whole run, not just this batch, and the first device keeps it. Only
  // the length of its adom is stored, enough to split the stem again: with length 4, characters 0
  // to 3 are the adom, character 4 is the separator and the name starts at 5. The same device
  // listed twice is refused the second time as well.
  if (auto [owner, fresh] = run.claimed.try_emplace(stem, device.Adom.size()); !fresh) {
    const std::string adom = stem.substr(0, owner->second);
    const std::string name = stem.substr(owner->second + 1);
    std::string reason = util::goSprintf(
        "its files would be named \"%s-<stamp>\" as those of device %s (%s) of this run", stem,
        name, adom);
    log().error("Device %s (%s) not saved: %s", device.Devicename, device.Adom, reason);
    return fail(std::move(reason));
  }
  const auto& digest = config.sha1();
  // Without a digest the record keeps no SHA-1 and the comparison with the history below is
  // skipped.
  if (digest) outcome.sha1 = *digest;
  const std::time_t now = run.clock();
  // Comes before any decision about files, so the observer also sees configurations that are then
  // not written or are skipped as unchanged.
  if (run.options.observer != nullptr) run.options.observer->received(device, now);
  // Saved without a pair: reportSlice has nothing to look up, yet still counts the device and its
  // size.
  if (run.options.noFiles) {
    outcome.outcome = Kind::Saved;
    return std::nullopt;
  }
  // The order of the conditions matters: judgeChange runs whenever there is a history and a
  // digest, even if unchanged configurations are to be written again, and onlyChanged merely
  // decides whether to stop here.
  if (run.history != nullptr && digest && judgeChange(device, *digest, run, tally, outcome) &&
      run.options.onlyChanged) {
    // Counted at this point because reportSlice adds up only saved and failed devices.
    ++tally.skippedUnchanged;
    outcome.outcome = Kind::Unchanged;
    return std::nullopt;
  }
  // The stamp found may be later than the clock reading when names are taken, so both go to
  // stagePair.
  const auto free = freeStamp(run.folder, device.Adom, device.Devicename, now);
  if (!free) {
    std::string reason = util::goSprintf(
        "fail to write config to file %s, error: it exists, and so do the names of the next %d "
        "seconds",
        orvlib::backupConfigFileName(device.Adom, device.Devicename, orvlib::backupTimestamp(now)),
        kStampTries);
    log().error("Fail to save backup configuration error: %s", reason);
    return fail(std::move(reason));
  }
  return stagePair(config, run.folder, device.Adom, device.Devicename, device.Meta, run.server,
                   shared, now, *free, batch);
}

// Reports a device's pair once its batch is on disk, then lets the history
// learn it.
void reportPair(const AdomDeviceTuple& device, BackupRun& run, StagedPair& pair,
                DeviceRecord& outcome) {
  // Unlike the one in stageDevice this returns nothing; each use ends the report, so later files
  // are not listed and the history does not learn the pair.
  auto fail = [&](std::string reason) {
    outcome.outcome = Kind::Failed;
    outcome.reason = std::move(reason);
  };
  log().debug("Destination: folder: %s, filename: %s", run.folder, pair.confName);
  if (!pair.confSaved) {
    std::string reason = util::goSprintf("fail to write config to file %s, error: %s",
                                         pair.confName, pair.confSaved.error());
    log().error("Fail to save backup configuration error: %s", reason);
    return fail(std::move(reason));
  }
  log().info("Saved device %s: %s", device.Devicename, pair.confName);
  // The configuration file is already on disk here, but without its SHA-1 the device counts as
  // failed.
  if (pair.hashFailure) {
    std::string reason = util::goSprintf("fail to compute the SHA-1 of %s, error: %s",
                                         pair.confName, *pair.hashFailure);
    log().error("Fail to save backup configuration error: %s", reason);
    return fail(std::move(reason));
  }
  // Listed before the metadata is checked, so a record that fails on the metadata still names the
  // configuration file that exists.
  outcome.files.push_back(pair.confName);
  log().debug("Destination: folder: %s, filename: %s", run.folder, pair.metaName);
  log().trace("Metadata: %v", pair.metadata);
  if (!pair.metaSaved) {
    std::string reason = util::goSprintf("fail to write metadata to file %s, error: %s",
                                         pair.metaName, pair.metaSaved.error());
    log().error("Fail to save metadata file error: %s", reason);
    return fail(std::move(reason));
  }
  log().info("Saved metadata for device %s: %s", device.Devicename, pair.metaName);
  outcome.files.push_back(pair.metaName);
  outcome.outcome = Kind::Saved;
  // Reached only with both files on disk, so the history never learns half a pair. Downloaded must
  // hold a decimal number, as std::stoll throws otherwise.
  if (run.history != nullptr) {
    run.history->add(device.Adom, device.Devicename,
                     {pair.stamp, std::stoll(pair.metadata.Downloaded), pair.metadata.Sha1});
    // Zero or less keeps every backup. Pruning follows the add, so the new backup is already part
    // of the history when old ones are dropped.
    if (run.options.keep > 0) {
      run.history->prune(device.Adom, device.Devicename, static_cast<std::size_t>(run.options.keep),
                         pair.stamp);
    }
  }
}

// The device settled: told to the observer, kept in the tally. A
// configuration equal to the last backup is unchanged in its record even
// when this run wrote it again.
void settled(BackupRun& run, BackupTally& tally, DeviceRecord record) {
  // Runs after reportSlice has counted the device, so a configuration written again counts as
  // saved in the tally while its record says unchanged.
  if (record.outcome == Kind::Saved && record.change == Change::Unchanged) {
    record.outcome = Kind::Unchanged;
  }
  // Without kept records the observer receives the only one by move, and the tally carries just
  // its numbers.
  if (!run.options.keepRecords) {
    if (run.options.observer != nullptr) run.options.observer->settled(std::move(record));
    return;
  }
  // Passed without a move, because the tally still needs the record afterwards.
  if (run.options.observer != nullptr) run.options.observer->settled(record);
  tally.devices.push_back(std::move(record));
}

}  // namespace

// Must be given the results of the commit that took this slice's files: the numbers noted during
// staging are indexes into them.
BackupTally reportSlice(StagedSlice& slice, const std::vector<util::Result<void>>& flushed,
                        BackupRun& run) {
  // Three cases: staging failed, and its error is passed on; the number lies past the results, as
  // 4 does with 4 results, which means not written; otherwise the commit's own result.
  auto saved = [&](const util::Result<std::size_t>& number) -> util::Result<void> {
    if (!number) return std::unexpected(number.error());
    if (*number >= flushed.size()) return util::fail("not written");
    return flushed[*number];
  };
  BackupTally tally = std::move(slice.tally);
  for (std::size_t i = 0; i < slice.batch.size(); ++i) {
    DeviceSave& save = slice.saves[i];
    AdomDeviceTuple& device = slice.batch[i];
    // Replayed before reportPair logs anything, so a device's staging and saving lines stand
    // together and in order.
    orvlib::log().replay(save.lines);
    if (save.pair) {
      save.pair->confSaved = saved(save.pair->conf);
      // Looked up only when reportPair will get as far as the metadata; it returns earlier in the
      // other cases.
      if (save.pair->confSaved && !save.pair->hashFailure) {
        save.pair->metaSaved = saved(save.pair->meta);
      }
      reportPair(device, run, *save.pair, save.outcome);
    }
    // The received test avoids counting twice: stageSlice has already counted connected devices
    // that got no configuration as failed.
    if (save.received && save.outcome.outcome == Kind::Saved) {
      ++tally.saved;
      tally.bytesSaved += save.size;
    } else if (save.received && save.outcome.outcome == Kind::Failed) {
      ++tally.failed;
    }
    // Done for each device, with or without a configuration, and only after reportPair has
    // finished adding and pruning.
    if (run.history != nullptr) run.history->release(device.Adom, device.Devicename);
    settled(run, tally, std::move(save.outcome));
  }
  return tally;
}

StagedSlice stageSlice(std::span<AdomDeviceTuple> batch,
                       util::Result<std::vector<orvlib::ProxyAnswer>> reply, BackupRun& run,
                       util::DurableBatch& files) {
  StagedSlice staged{batch, std::vector<DeviceSave>(batch.size()), {}};
  BackupTally& tally = staged.tally;
  tally.selected = batch.size();
  std::vector<orvlib::ProxyAnswer> answers;
  // Why a device got no configuration, for the observer: the batch's
  // failure, or the refusal of its own answer.
  std::string noConfig = "config file not retrieved";
  // Keyed by target name and gathered before assignAnswers, which empties the answers. If a name
  // is refused twice, the later message stays.
  std::map<std::string, std::string> refusals;
  if (reply) {
    answers = std::move(*reply);
    for (const auto& answer : answers) {
      if (answer.Status.Code == 0) continue;
      refusals[answer.Target] = "backup failed: " + answer.Status.Message;
    }
  } else {
    log().error("error to backup configuration error: %s", reply.error());
    // The answers stay empty in this case, so each connected device fails with this same reason.
    noConfig = "error to backup configuration error: " + reply.error().text;
  }
  assignAnswers(answers, batch);

  // Every device judged and its files written; each device's lines held
  // until its files are on disk.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    AdomDeviceTuple& device = batch[i];
    DeviceSave& save = staged.saves[i];
    DeviceRecord& outcome = save.outcome;
    outcome.adom = device.Adom;
    outcome.name = device.Devicename;
    outcome.serial = device.Meta.Sn;
    // One per device, so its lines can be stored with its own save and replayed apart from the
    // others.
    util::DeferredLines deferred;
    if (!device.Config) {
      // The connection state is looked at only when no configuration came: "up" makes that a
      // failure, any other state a skip that does not count as failed.
      if (device.ConnStatus == "up") {
        log().error("Device %s (%s) config file not retrieved", device.Devicename, device.Adom);
        auto refusal = refusals.find(device.Devicename);
        outcome.reason = refusal != refusals.end() ? refusal->second : noConfig;
        ++tally.failed;
      } else {
        log().warning("Device %s (%s) was skipped due to connection state: %s", device.Devicename,
                      device.Adom, device.ConnStatus);
        outcome.outcome = Kind::NotConnected;
        outcome.reason = "connection state: " + device.ConnStatus;
        ++tally.notConnected;
      }
    } else {
      save.received = true;
      save.pair = stageDevice(device, run, tally, outcome, files);
      // No metadata file without its configuration file.
      if (save.pair && save.pair->conf && save.pair->meta) {
        files.renameAfter(*save.pair->meta, *save.pair->conf);
      }
      // Read before the configuration is let go below; reportSlice needs it for the bytes saved.
      save.size = device.Config->size();
      // Saved or not, this device is done with it; the last holder's file is in the batch.
      device.Config.reset();
    }
    save.lines = deferred.take();
  }
  return staged;
}

// Runs the whole sequence for a batch with a DurableBatch of its own.
BackupTally settleSlice(std::span<AdomDeviceTuple> batch,
                        util::Result<std::vector<orvlib::ProxyAnswer>> reply, BackupRun& run) {
  util::DurableBatch files;
  StagedSlice staged = stageSlice(batch, std::move(reply), run, files);
  // Nothing may be reported as saved before this returns, and files staged after it would have no
  // result in the list.
  const std::vector<util::Result<void>> flushed = files.commit();
  return reportSlice(staged, flushed, run);
}

}  // namespace orvcli
