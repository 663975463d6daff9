/*
 * Takes one batch of devices from the proxy request to files in the working directory, and counts
 * what happened. getSliceConfig makes the request and passes the reply to settleSlice, which hands
 * the answers to their devices, then goes through the batch in order: compare with the history,
 * write the configuration, write its metadata, update the history. A device's Config pointer
 * carries the state: empty means nothing was received, and it is released once the device is
 * settled. The observer, when set, hears of a received configuration before it is saved.
 */
#include "orv-cli/backup_batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "orv-cli/run_outcome.hpp"
#include "orvanelib/backup_metadata.hpp"
#include "orvanelib/liblog.hpp"
#include "util/file.hpp"

namespace orvcli {

using orvlib::AdomDeviceTuple;
using orvlib::BackupMetadata;
using orvlib::log;

util::Result<std::string> currentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the buffer is too small and is the one error worth another try, with double the
    // size (4096 bytes become 8192); others, such as a removed directory, are returned.
    if (errno != ERANGE) return util::fail(std::strerror(errno));
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

void storeConfig(AdomDeviceTuple& device, std::shared_ptr<orvlib::ReceivedConfig> config) {
  config->end();
  // A decoding fault is logged but the configuration is still attached, so the device takes the
  // path of a received one.
  if (const auto& fault = config->fault()) {
    log().error("decoding base64 failed, err :%s", fault->text());
  }
  log().debug("Config size: %d", config->size());
  device.Config = std::move(config);
}

// Position is tried first, but the name decides. With the batch A, B, C and the answers A, C, B,
// answer 1 names C where B stands, so the search finds position 2. A refused answer leaves its
// device's Config empty, which settleSlice later reports.
void assignAnswers(std::vector<orvlib::ProxyAnswer>& answers, std::span<AdomDeviceTuple> batch) {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    orvlib::ProxyAnswer& answer = answers[i];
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
    // A name can occur more than once in the batch; the matching devices then share one
    // configuration.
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

// Compares a received configuration with the newest earlier backup of its
// device, logs the verdict and counts it; true when it is unchanged.
bool judgeChange(const AdomDeviceTuple& device, const std::string& sha1,
                 BackupHistory& history, BackupTally& tally) {
  // Must run before this download is added to the history, or the configuration would be compared
  // with itself.
  const BackupHistory::Entry* earlier = history.newest(device.Adom, device.Devicename);
  if (earlier == nullptr) {
    log().info("Device %s (%s): first backup", device.Devicename, device.Adom);
    ++tally.first;
    return false;
  }
  if (earlier->sha1 == sha1) {
    log().info("Device %s (%s): unchanged since %s", device.Devicename, device.Adom,
               earlier->stamp);
    ++tally.unchanged;
    return true;
  }
  log().info("Device %s (%s): changed since %s", device.Devicename, device.Adom, earlier->stamp);
  ++tally.changed;
  return false;
}

// Saves one device's received configuration and its metadata; false when
// it counts as failed.
enum class SaveOutcome { Saved, Skipped, Failed };

// The holder count tells whether the temporary file is still needed: assignAnswers has dropped the
// answers' references, and settleSlice releases each device's own as it finishes. Of two devices
// with one answer, the first sees 2 and copies, the second sees 1 and takes the file itself.
SaveOutcome saveDevice(AdomDeviceTuple& device, const ServerIdentity& server,
                       BackupHistory* history, const BackupOptions& options, BackupTally& tally,
                       DeviceRecord& record) {
  // Another device of the batch may hold the same answer: it then gets a copy.
  const bool shared = device.Config.use_count() > 1;
  const orvlib::ReceivedConfig& config = *device.Config;
  // One reading of the clock serves the observer, the file stamp and the metadata's Downloaded, so
  // they agree.
  const std::time_t now = std::time(nullptr);
  // Comes before saveConfig, which may rename the temporary file the observer reads.
  if (options.observer != nullptr) options.observer->received(device, now);
  // Without folder files there is no comparison here either: changed, unchanged and first stay as
  // they are.
  if (options.noFiles) return SaveOutcome::Saved;
  if (history != nullptr) {
    const auto& digest = config.sha1();
    if (digest && judgeChange(device, *digest, *history, tally)) {
      // Without onlyChanged the files are still written; the device then counts in both saved and
      // unchanged, and its record stays Unchanged.
      record.outcome = DeviceOutcome::Unchanged;
      if (options.onlyChanged) {
        ++tally.skippedUnchanged;
        return SaveOutcome::Skipped;
      }
    }
  }
  const std::string stamp = orvlib::backupTimestamp(now);
  auto saved = saveConfig(*device.Config, shared, device.Adom, device.Devicename, stamp);
  if (!saved) {
    // No metadata without its configuration file.
    log().error("Fail to save backup configuration error: %s", saved.error());
    record.reason = saved.error().text;
    return SaveOutcome::Failed;
  }
  // Noted as soon as the file exists, so the record lists it even if the metadata fails.
  record.files.push_back(orvlib::backupConfigFileName(device.Adom, device.Devicename, stamp));
  BackupMetadata meta = device.Meta;
  meta.Sha1 = std::move(*saved);
  meta.Downloaded = std::to_string(static_cast<long long>(now));
  meta.OrvHostname = server.hostname;
  meta.OrvIp = server.ip;
  meta.OrvSn = server.sn;
  // Copies the digest before meta is moved into saveMeta below.
  BackupHistory::Entry entry{stamp, static_cast<long long>(now), meta.Sha1};
  if (auto written = saveMeta(device.Adom, device.Devicename, stamp, std::move(meta)); !written) {
    log().error("Fail to save metadata file error: %s", written.error());
    record.reason = written.error().text;
    return SaveOutcome::Failed;
  }
  record.files.push_back(orvlib::backupMetadataFileName(device.Adom, device.Devicename, stamp));
  if (history != nullptr) {
    // The entry is added once both files are written, and before pruning, so that the new pair
    // counts among those kept.
    history->add(device.Adom, device.Devicename, std::move(entry));
    if (options.keep > 0) {
      history->prune(device.Adom, device.Devicename, static_cast<std::size_t>(options.keep));
    }
  }
  return SaveOutcome::Saved;
}

}  // namespace

// Everything after the proxy answer: assignment, then each device in batch
// order. Every configuration is saved or removed on return.
BackupTally settleSlice(std::span<AdomDeviceTuple> batch,
                        util::Result<std::vector<orvlib::ProxyAnswer>> reply,
                        const ServerIdentity& server, BackupHistory* history,
                        const BackupOptions& options) {
  BackupTally tally;
  tally.selected = batch.size();
  std::vector<orvlib::ProxyAnswer> answers;
  // Why a device got no configuration, for the observer: the batch's
  // failure, or the refusal of its own answer.
  std::string noConfig = "config file not retrieved";
  std::map<std::string, std::string> refusals;
  if (reply) {
    answers = std::move(*reply);
    // Refusals are gathered before assignAnswers runs, because it empties answers. The key is the
    // device name alone, and a later refusal for a name replaces an earlier one.
    for (const auto& answer : answers) {
      if (answer.Status.Code == 0) continue;
      refusals[answer.Target] = "backup failed: " + answer.Status.Message;
    }
  } else {
    log().error("error to backup configuration error: %s", reply.error());
    // With no reply the answers stay empty, and this text becomes the reason for connected devices
    // left without a configuration.
    noConfig = "error to backup configuration error: " + reply.error().text;
  }
  assignAnswers(answers, batch);

  for (AdomDeviceTuple& device : batch) {
    DeviceRecord record{
        device.Adom, device.Devicename, device.Meta.Sn, DeviceOutcome::Failed, {}, {}, {}};
    if (!device.Config) {
      // Checked after Config, so a device whose state is not "up" is still saved if it got a
      // configuration.
      if (device.ConnStatus == "up") {
        log().error("Device %s (%s) config file not retrieved", device.Devicename, device.Adom);
        ++tally.failed;
        auto refusal = refusals.find(device.Devicename);
        record.reason = refusal != refusals.end() ? refusal->second : noConfig;
      } else {
        log().warning("Device %s (%s) was skipped due to connection state: %s", device.Devicename,
                      device.Adom, device.ConnStatus);
        ++tally.notConnected;
        record.outcome = DeviceOutcome::NotConnected;
        record.reason = "connection state: " + device.ConnStatus;
      }
      if (options.observer != nullptr) options.observer->settled(std::move(record));
      continue;
    }
    record.outcome = DeviceOutcome::Saved;
    record.sha1 = device.Config->sha1().value_or("");
    switch (saveDevice(device, server, history, options, tally, record)) {
      case SaveOutcome::Saved:
        ++tally.saved;
        tally.bytesSaved += device.Config->size();
        break;
      case SaveOutcome::Failed:
        ++tally.failed;
        record.outcome = DeviceOutcome::Failed;
        break;
      // Already counted by saveDevice in unchanged and skippedUnchanged.
      case SaveOutcome::Skipped:
        break;
    }
    if (options.observer != nullptr) options.observer->settled(std::move(record));
    // Saved or not, this device is done with it; the last holder renames.
    device.Config.reset();
  }
  return tally;
}

BackupTally getSliceConfig(orvlib::OrvaneClient& client, std::span<AdomDeviceTuple> batch,
                           const std::string& orvIp, const std::string& orvSn,
                           const std::string& orvHostname, BackupHistory* history,
                           const BackupOptions& options) {
  // The three identity texts are matched by position and share one type, so a swap would compile
  // unnoticed.
  return settleSlice(batch, orvlib::VxrBackup(client, batch), {orvIp, orvSn, orvHostname},
                     history, options);
}

// The name is relative, so the file lands in the working directory; the folder is looked up for
// the log and to fail early. The returned digest is the one saveDevice puts into the metadata and
// the history.
util::Result<std::string> saveConfig(orvlib::ReceivedConfig& configuration, bool copy,
                                     const std::string& adom, const std::string& device,
                                     const std::string& stamp) {
  auto folder = currentDirectory();
  if (!folder) return util::errorf("fail to get current directory, error: %s", folder.error());
  const std::string name = orvlib::backupConfigFileName(adom, device, stamp);
  log().debug("Destination: folder: %s, filename: %s", *folder, name);
  util::Result<void> written = orvlib::checkPlainFileName(name);
  // Skipped when the name check failed, so that the check's error is the one reported below.
  if (written) written = configuration.saveAs(name, 0644, copy);
  if (!written) {
    return util::errorf("fail to write config to file %s, error: %s", name, written.error());
  }
  log().info("Saved device %s: %s", device, name);
  const auto& digest = configuration.sha1();
  if (!digest) {
    return util::errorf("fail to compute the SHA-1 of %s, error: %s", name, digest.error());
  }
  return *digest;
}

util::Result<void> saveMeta(const std::string& adom, const std::string& device,
                            const std::string& stamp, BackupMetadata meta) {
  auto folder = currentDirectory();
  if (!folder) return util::errorf("fail to get current directory, error: %s", folder.error());
  // Replaces whatever ADOM the metadata held, so that the document and its file name agree.
  meta.Adom = adom;
  const std::string name = orvlib::backupMetadataFileName(adom, device, stamp);
  log().debug("Destination: folder: %s, filename: %s", *folder, name);
  log().trace("Metadata: %v", meta);
  util::Result<void> written = orvlib::checkPlainFileName(name);
  if (written) written = util::writeFileAtomic(name, orvlib::renderBackupMetadata(meta), 0644);
  if (!written) {
    return util::errorf("fail to write metadata to file %s, error: %s", name, written.error());
  }
  log().info("Saved metadata for device %s: %s", device, name);
  return {};
}

}  // namespace orvcli
