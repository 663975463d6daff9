/*
 * Selects devices from a server's ADOM lists, requests their configurations in batches through the
 * server, and writes a configuration file and a metadata file per device into the working
 * directory. getConfigs runs the sequence: change folder, read the server's identity, gather the
 * device list, scan earlier backups, then pass slices of that one list to getSliceConfig. Within a
 * batch, assignAnswers fills the Config of the tuples in place, and a Config still empty
 * afterwards is what marks a device as not retrieved. One BackupHistory lives through the whole
 * run, so pairs written by an early batch are known to later ones. The folder change has to come
 * before the scan and before any save, because file names are relative to the working directory.
 */
#include "orv-cli/backup_driver.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include "orvanelib/backup_metadata.hpp"
#include "orvanelib/devices.hpp"
#include "orvanelib/liblog.hpp"
#include "orvanelib/queries.hpp"
#include "util/base64.hpp"
#include "util/file.hpp"
#include "util/interrupt.hpp"
#include "util/sha1.hpp"

namespace orvcli {

using orvlib::AdomDeviceTuple;
using orvlib::BackupMetadata;
using orvlib::log;

namespace {

// getcwd reports ERANGE when the path does not fit, so the buffer doubles and the call is
// repeated; any other error ends the loop with its text.
util::Result<std::string> currentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return util::fail(std::strerror(errno));
    buffer.resize(buffer.size() * 2);
  }
  // Cuts the string at the terminating NUL. Without this the result would keep the whole buffer
  // length and carry trailing NUL bytes into log lines and messages.
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

// The last pattern compiled. A run uses one pattern for every device record,
// so compiling it once is enough; the messages stay per record.
const RE2& compiledPattern(std::string_view pattern) {
  // The returned reference points into this cache and ends its life at the next call with a
  // different pattern, so use it at once and do not store it. The two statics are shared without a
  // lock, so calls must not overlap.
  static std::string cachedPattern;
  static std::unique_ptr<RE2> cached;
  // The null test is needed besides the comparison: cachedPattern starts out empty, so an empty
  // pattern on the first call would compare equal and dereference a null pointer.
  if (!cached || cachedPattern != pattern) {
    RE2::Options options;
    // RE2 would otherwise print its own message for a bad pattern; isMatching reports re.error()
    // through the tool's log instead.
    options.set_log_errors(false);
    cached = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    cachedPattern = std::string(pattern);
  }
  return *cached;
}

// Host part of "host:port": the text before the first colon.
std::string hostPart(const std::string& target) { return target.substr(0, target.find(':')); }

}  // namespace

BackupTally& BackupTally::operator+=(const BackupTally& o) {
  selected += o.selected;
  saved += o.saved;
  notConnected += o.notConnected;
  failed += o.failed;
  changed += o.changed;
  unchanged += o.unchanged;
  first += o.first;
  skippedUnchanged += o.skippedUnchanged;
  return *this;
}

// With onlyChanged, saved, not connected and failed need not add up to selected, because devices
// skipped as unchanged appear only under unchanged. For example, 10 selected may read as 6 saved,
// 1 not connected, 1 failed and 2 unchanged that were not written.
std::string summaryLine(const BackupTally& t) {
  return util::goSprintf(
      "Backup summary: selected %d, saved %d, not connected %d, failed %d, changed %d, "
      "unchanged %d, first backups %d",
      t.selected, t.saved, t.notConnected, t.failed, t.changed, t.unchanged, t.first);
}

namespace {

// Metadata files are small; anything larger is not one of ours.
constexpr std::size_t kMaxMetadataBytes = 64 * 1024;

// Orders newest first: true when `a` belongs before `b`. The stamp, compared as text, only breaks
// ties between equal download times. newest and prune both use this order, so the backup compared
// against is also the first one kept.
bool newerEntry(const BackupHistory::Entry& a, const BackupHistory::Entry& b) {
  if (a.downloaded != b.downloaded) return a.downloaded > b.downloaded;
  return a.stamp > b.stamp;
}

}  // namespace

// A folder that cannot be opened gives an empty history rather than an error, so the run goes on
// and its devices are reported as first backups.
BackupHistory BackupHistory::scanWorkingDirectory() {
  BackupHistory history;
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("."), ::closedir);
  if (!folder) {
    log().debug("Cannot read the output folder for earlier backups: %s", std::strerror(errno));
    return history;
  }
  while (const dirent* item = ::readdir(folder.get())) {
    // Copied because the dirent belongs to the directory stream and the next readdir may overwrite
    // it.
    const std::string name = item->d_name;
    if (!name.ends_with(".xml")) continue;
    auto content = util::readFile(name, kMaxMetadataBytes);
    if (!content) {
      log().debug("Ignoring file %s: %s", name, content.error());
      continue;
    }
    (void)history.consider(name, *content);
  }
  return history;
}

// The content is parsed before the name is judged, since the name alone is ambiguous: ADOM "a-b"
// with device "c" and ADOM "a" with device "b-c" share the stem "a-b-c". The ADOM and device from
// the content tell where the stamp begins.
bool BackupHistory::consider(const std::string& fileName, std::string_view content) {
  auto meta = orvlib::parseBackupMetadata(content);
  if (!meta) {
    log().debug("Ignoring file %s: %s", fileName, meta.error());
    return false;
  }
  std::string stamp = orvlib::stampOfMetadataFileName(fileName, meta->Adom, meta->Device);
  if (stamp.empty()) {
    log().debug("Ignoring file %s: its name is not that of a backup of %s (%s)", fileName,
                meta->Device, meta->Adom);
    return false;
  }
  add(meta->Adom, meta->Device, Entry{std::move(stamp), std::stoll(meta->Downloaded), meta->Sha1});
  return true;
}

// The pointer refers to an element of the device's list, so a later add or prune for the same
// device may invalidate it. Read what you need from it before changing the history.
const BackupHistory::Entry* BackupHistory::newest(const std::string& adom,
                                                  const std::string& device) const {
  auto found = entries_.find({adom, device});
  if (found == entries_.end() || found->second.empty()) return nullptr;
  // The comparator puts newer entries first, so the minimum is the newest entry. The list itself
  // is unsorted, as entries arrive in directory order.
  return &*std::min_element(found->second.begin(), found->second.end(), newerEntry);
}

void BackupHistory::add(const std::string& adom, const std::string& device, Entry entry) {
  auto& list = entries_[{adom, device}];
  // An equal stamp means equal file names, so the older entry's files have just been replaced.
  // Were both entries kept, prune could rank one of them as old and unlink the files of the other.
  std::erase_if(list, [&](const Entry& e) { return e.stamp == entry.stamp; });
  list.push_back(std::move(entry));
}

void BackupHistory::prune(const std::string& adom, const std::string& device, std::size_t keep) {
  auto found = entries_.find({adom, device});
  // Nothing to do for an unknown device or for one with no more than `keep` pairs. The later
  // resize therefore only ever shrinks the list.
  if (found == entries_.end() || found->second.size() <= keep) return;
  auto& list = found->second;
  std::sort(list.begin(), list.end(), newerEntry);
  // After the sort, positions 0 to keep - 1 are the pairs that stay. With five entries and keep 2,
  // positions 2, 3 and 4 go, which makes six unlink calls.
  for (std::size_t i = keep; i < list.size(); ++i) {
    // The configuration goes first and the metadata second. If the process stops in between, the
    // remaining .xml file still lets a later scan find the pair and finish the removal.
    for (const std::string& name :
         {orvlib::backupConfigFileName(adom, device, list[i].stamp),
          orvlib::backupMetadataFileName(adom, device, list[i].stamp)}) {
      if (::unlink(name.c_str()) == 0) {
        // A file that is already gone (ENOENT) passes silently, as the wanted state is reached;
        // other errors are logged and the loop continues with the next file.
        log().info("Deleted old backup of device %s: %s", device, name);
      } else if (errno != ENOENT) {
        log().error("Fail to delete old backup file %s, error: %s", name, std::strerror(errno));
      }
    }
  }
  // Entries are dropped even when an unlink failed, so this run does not try them again.
  list.resize(keep);
}

bool isMatching(std::string_view name, std::string_view devicePattern, std::string_view serial,
                std::string_view snPattern) {
  // A serial pattern replaces the name pattern altogether: when both are given, devicePattern is
  // not looked at.
  const bool bySerial = !snPattern.empty();
  const std::string_view text = bySerial ? serial : name;
  const std::string_view pattern = bySerial ? snPattern : devicePattern;
  // Equality is tried before compiling, so a name holding pattern characters can select itself.
  // "fw(1" is not a valid expression, yet it still matches the device named "fw(1".
  if (text == pattern) {
    log().debug("'%s' matches: %s", pattern, text);
    return true;
  }
  const RE2& re = compiledPattern(pattern);
  if (!re.ok()) {
    log().error("Regex error: %s", re.error());
    return false;
  }
  // The search is unanchored: "fw1" also selects "fw10" and "lab-fw1", while "^fw1$" selects one
  // name. An empty device pattern is found in any text and so selects all the devices.
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re)) {
    log().debug(bySerial ? "[%s] serial regexp matches: %s" : "[%s] regexp matches: %s", pattern,
                text);
    return true;
  }
  log().trace(
      bySerial ? "[%s] serial regexp does not matches: %s" : "[%s] regexp does not match:  %s",
      pattern, text);
  return false;
}

namespace {

// The devices of `adom` in a device-list `reply`, selected by isMatching.
util::Result<std::vector<AdomDeviceTuple>> selectAdomDevices(const boost::json::value& reply,
                                                             const std::string& adom,
                                                             const std::string& device,
                                                             const std::string& sn) {
  // A missing list is an error, whereas a list in which nothing matches is a success with an empty
  // vector; callers rely on that difference to go on with the next ADOM.
  const boost::json::array* records = orvlib::deviceRecordsOf(reply);
  if (records == nullptr) return util::errorf("retrieving devices in adom '%s' failed", adom);

  std::vector<AdomDeviceTuple> selected;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const boost::json::object* record = (*records)[i].if_object();
    if (record == nullptr) {
      log().warning("Device entry %d in adom '%s' is not an object, skipped", i, adom);
      continue;
    }
    const boost::json::value* nameValue = record->if_contains("name");
    if (nameValue == nullptr || !nameValue->is_string()) {
      log().warning("Device entry %d in adom '%s' has no text 'name', skipped", i, adom);
      continue;
    }
    BackupMetadata meta;
    meta.Hostname = orvlib::textOf(*record, "hostname");
    meta.Ip = orvlib::textOf(*record, "ip");
    meta.Device = std::string(nameValue->get_string());
    meta.Sn = orvlib::textOf(*record, "sn");
    meta.Platform = orvlib::textOf(*record, "platform_str");
    if (!isMatching(meta.Device, device, meta.Sn, sn)) continue;

    AdomDeviceTuple tuple;
    tuple.Adom = adom;
    tuple.Devicename = meta.Device;
    tuple.ConnStatus = orvlib::textOf(*record, "conn_status");
    // Moved only now because Devicename above is copied from meta. Meta's own Adom is not set
    // here; saveMeta fills it in before writing.
    tuple.Meta = std::move(meta);
    shown.push_back(util::goSprintf("%s(%s)", tuple.Devicename, adom));
    selected.push_back(std::move(tuple));
  }
  if (selected.empty()) {
    log().debug("No device found in: %s", adom);
  } else {
    log().debug("List of found devices to backup: %v", shown);
  }
  return selected;
}

// The selected devices of one ADOM. A list that cannot be requested is
// reported as it is, for it ends the run; a reply without a list is reported
// through `noListFormat`.
util::Result<std::vector<AdomDeviceTuple>> listForRun(orvlib::OrvaneClient& client,
                                                      const std::string& adom,
                                                      const std::string& device,
                                                      const std::string& sn,
                                                      std::string_view noListFormat) {
  // The two failures are worded apart. A failed request gives "List device error : ...", while a
  // reply without a list goes through noListFormat, which must hold one %s, as in "list devices
  // error: retrieving devices in adom 'x' failed".
  auto reply = orvlib::ListDeviceInAdom(client, adom);
  if (!reply) return util::errorf("List device error : %s", reply.error());
  auto selected = selectAdomDevices(*reply, adom, device, sn);
  if (!selected) return util::errorf(noListFormat, selected.error());
  return selected;
}

}  // namespace

util::Result<std::vector<AdomDeviceTuple>> getListAdomDevice(orvlib::OrvaneClient& client,
                                                             const std::string& adom,
                                                             const std::string& device,
                                                             const std::string& sn) {
  return listForRun(client, adom, device, sn, "%s");
}

// Cuts 0 to count into half-open ranges: count 10 and size 4 give (0,4), (4,8) and (8,10). A count
// of 0 gives no range.
std::vector<std::pair<std::size_t, std::size_t>> batchBounds(std::size_t count, std::size_t size) {
  std::vector<std::pair<std::size_t, std::size_t>> bounds;
  // A step of 0 would never advance `start`, so the loop below could not end.
  if (size == 0) return bounds;
  for (std::size_t start = 0; start < count; start += size) {
    bounds.emplace_back(start, std::min(start + size, count));
    if (count - start <= size) break;  // no overflow of start + size near SIZE_MAX
  }
  return bounds;
}

void storeConfig(AdomDeviceTuple& device, std::string&& response) {
  std::string config = std::move(response);
  // A leading '#' marks a plain-text configuration, stored as it is; anything else is taken as
  // Base64. The two cannot be confused, since '#' is not in the Base64 alphabet. The empty test
  // must come first, because front() needs a character.
  if (config.empty() || config.front() != '#') {
    // An empty answer decodes to an empty configuration: it was received.
    if (auto fault = util::base64DecodeInPlace(config)) {
      log().error("decoding base64 failed, err :%s", fault->text());
    }
  }
  log().debug("Config size: %d", config.size());
  // Set even after a decoding fault or for an empty answer, so the device counts as received and
  // goes on to be saved.
  device.Config = std::move(config);
}

void assignAnswers(std::vector<orvlib::BackupStruct>& answers, std::span<AdomDeviceTuple> batch) {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    orvlib::BackupStruct& answer = answers[i];
    // The device's Config stays unset, which getSliceConfig later counts as failed or not
    // connected according to the connection state.
    if (answer.Status.Code != 0) {
      log().error("Backup of %s failed: %s", answer.Target, answer.Status.Message);
      continue;
    }
    // Answers usually come in request order; an answer beyond the batch, or
    // for another name, is looked up by name.
    if (i < batch.size() && batch[i].Devicename == answer.Target) {
      log().debug("Parsing ORV response, could retrieve %s config", answer.Target);
      storeConfig(batch[i], std::move(answer.Response));
      continue;
    }
    log().debug("Parsing ORV response, config order have changed");
    // Collects all positions, not just the first, because a batch can span several ADOMs and the
    // same device name may occur in more than one of them.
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
    // All matches but the last get a copy and the last takes the text by move. With found = {1,
    // 4}, position 1 is copied first and position 4 then empties the answer; moving earlier would
    // leave nothing to copy.
    for (std::size_t k = 0; k + 1 < found.size(); ++k) {
      storeConfig(batch[found[k]], std::string(answer.Response));
    }
    storeConfig(batch[found.back()], std::move(answer.Response));
  }
  answers.clear();
}

namespace {

// Compares a received configuration with the newest earlier backup of its
// device, logs the verdict and counts it; true when it is unchanged.
bool judgeChange(const AdomDeviceTuple& device, const std::string& sha1,
                 const BackupHistory& history, BackupTally& tally) {
  // Exactly one of first, unchanged and changed is counted per call, before anything is written,
  // so a device whose save fails later still appears in one of them.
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

}  // namespace

BackupTally getSliceConfig(orvlib::OrvaneClient& client, std::span<AdomDeviceTuple> batch,
                           const std::string& orvIp, const std::string& orvSn,
                           const std::string& orvHostname, BackupHistory* history,
                           const BackupOptions& options) {
  BackupTally tally;
  tally.selected = batch.size();
  std::vector<orvlib::BackupStruct> answers;
  // A failed request does not end the batch: with no answers, no Config gets set, and the loop
  // below still reports and counts the devices one by one.
  if (auto reply = orvlib::VxrBackup(client, batch)) {
    answers = std::move(*reply);
  } else {
    log().error("error to backup configuration error: %s", reply.error());
  }
  assignAnswers(answers, batch);

  for (AdomDeviceTuple& device : batch) {
    // Tests whether a configuration arrived, not whether it has content: an empty one is present
    // and is saved. A missing one is a failure only if the device was "up"; other states count as
    // not connected.
    if (!device.Config) {
      if (device.ConnStatus == "up") {
        log().error("Device %s (%s) config file not retrieved", device.Devicename, device.Adom);
        ++tally.failed;
      } else {
        log().warning("Device %s (%s) was skipped due to connection state: %s", device.Devicename,
                      device.Adom, device.ConnStatus);
        ++tally.notConnected;
      }
      continue;
    }
    if (history != nullptr) {
      auto digest = util::sha1Hex(*device.Config);
      // The order of the conditions matters. judgeChange logs and counts, so it has to run before
      // onlyChanged is tested, or a run without that option would report no changes. If no digest
      // can be made, the comparison is left out and the configuration is saved.
      if (digest && judgeChange(device, *digest, *history, tally) && options.onlyChanged) {
        ++tally.skippedUnchanged;
        continue;
      }
    }
    // The clock is read once so that both file names, the Downloaded value and the history entry
    // agree; a second reading could fall in the next second and split the pair.
    const std::time_t now = std::time(nullptr);
    const std::string stamp = orvlib::backupTimestamp(now);
    auto saved = saveConfig(*device.Config, device.Adom, device.Devicename, stamp);
    if (!saved) {
      // No metadata without its configuration file.
      log().error("Fail to save backup configuration error: %s", saved.error());
      ++tally.failed;
      continue;
    }
    BackupMetadata meta = device.Meta;
    meta.Sha1 = std::move(*saved);
    meta.Downloaded = std::to_string(static_cast<long long>(now));
    meta.OrvHostname = orvHostname;
    meta.OrvIp = orvIp;
    meta.OrvSn = orvSn;
    // Built before the next statement, which moves meta away together with the Sha1 copied here.
    BackupHistory::Entry entry{stamp, static_cast<long long>(now), meta.Sha1};
    // On failure the configuration file already written stays in the folder, but the device counts
    // as failed and the history does not learn the pair.
    if (auto written = saveMeta(device.Adom, device.Devicename, stamp, std::move(meta));
        !written) {
      log().error("Fail to save metadata file error: %s", written.error());
      ++tally.failed;
      continue;
    }
    ++tally.saved;
    if (history == nullptr) continue;
    // The new pair is added before pruning so that it counts towards `keep`: with keep 1, an
    // earlier pair is deleted only after its successor is fully written.
    history->add(device.Adom, device.Devicename, std::move(entry));
    if (options.keep > 0) {
      history->prune(device.Adom, device.Devicename, static_cast<std::size_t>(options.keep));
    }
  }
  return tally;
}

util::Result<std::string> saveConfig(std::string_view configuration, const std::string& adom,
                                     const std::string& device, const std::string& stamp) {
  // The folder only serves the log line and the error text; the file itself is written by its
  // relative name.
  auto folder = currentDirectory();
  if (!folder) return util::errorf("fail to get current directory, error: %s", folder.error());
  const std::string name = orvlib::backupConfigFileName(adom, device, stamp);
  log().debug("Destination: folder: %s, filename: %s", *folder, name);
  // The name contains ADOM and device names received from the server, so it is checked before use.
  // The write runs only if the check passed, and both failures share the message below.
  util::Result<void> written = orvlib::checkPlainFileName(name);
  if (written) written = util::writeFileAtomic(name, configuration, 0644);
  if (!written) {
    return util::errorf("fail to write config to file %s, error: %s", name, written.error());
  }
  log().info("Saved device %s: %s", device, name);
  auto digest = util::sha1Hex(configuration);
  if (!digest) {
    return util::errorf("fail to compute the SHA-1 of %s, error: %s", name, digest.error());
  }
  return digest;
}

util::Result<void> saveMeta(const std::string& adom, const std::string& device,
                            const std::string& stamp, BackupMetadata meta) {
  auto folder = currentDirectory();
  if (!folder) return util::errorf("fail to get current directory, error: %s", folder.error());
  // The metadata must name the same ADOM and device as the file name, because
  // BackupHistory::consider compares them when a later run scans the folder.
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

util::Result<BackupTally> getConfigs(orvlib::OrvaneClient& client, const std::string& adom,
                                     const std::string& device, const std::string& sn,
                                     const std::string& dir, std::int64_t batch,
                                     const BackupOptions& options) {
  // Checked before the value is cast to std::size_t for batchBounds, where a negative number would
  // turn into a huge batch.
  if (batch < 1) return util::errorf("batch size must be at least 1, got %d", batch);

  if (dir != ".") {
    // chdir reads a C string and would stop at an embedded NUL, entering "out" for "out\0x", so
    // such a name is refused with EINVAL before the call.
    int cause = dir.find('\0') != std::string::npos ? EINVAL : 0;
    if (cause == 0 && ::chdir(dir.c_str()) != 0) cause = errno;
    if (cause != 0) {
      return util::errorf("fail to change output dir to '%s', error: %s", dir,
                          util::goSprintf("chdir %s: %s", dir, std::strerror(cause)));
    }
  }
  auto folder = currentDirectory();
  if (!folder) return util::errorf("fail to get current directory, error: %s", folder.error());
  log().info("Saving configuration files and metadata in folder: '%s'", *folder);
  log().debug("Parameters for getConfigs [adom: %s] [device: %s] [serial: %s]", adom, device, sn);

  // Server identity.
  auto info = orvlib::GetInfo(client);
  if (!info) return util::errorf("fail to get Orvane informations, error: %s", info.error());
  // The address comes from the session's Auth when there is one, else from FwTarget, and loses its
  // port: "host:443" becomes "host".
  const std::string orvIp = hostPart(client.Config.Auth != nullptr ? client.Config.Auth->Hostname
                                                                   : client.Config.FwTarget);
  // A reply without a first result or with a non-object "data" reads as an
  // identity without serial number and host name: the backups are still
  // worth making, and the messages below say what is missing.
  const boost::json::object* status = nullptr;
  if (!info->Result.empty()) status = info->Result.front().Data.if_object();
  // The returned pointer refers into `info`, which must stay alive while it is used. Null covers a
  // missing key as well as a value that is not text.
  auto identityText = [&](std::string_view key) -> const boost::json::string* {
    if (status == nullptr) return nullptr;
    const boost::json::value* value = status->if_contains(key);
    return value != nullptr ? value->if_string() : nullptr;
  };
  std::string orvSn;
  if (const auto* value = identityText("Serial Number")) {
    orvSn = std::string(*value);
    log().debug("OrvInfo: sn attribute: %s", orvSn);
  } else {
    log().error("OrvInfo does not contain string 'sn' attribute.");
  }
  std::string orvHostname;
  if (const auto* value = identityText("Hostname")) {
    orvHostname = std::string(*value);
    log().debug("OrvInfo: hostname attribute: %s", orvHostname);
  } else {
    log().error("OrvInfo does not contain string 'hostname' attribute.");
  }

  // Device list.
  std::vector<AdomDeviceTuple> devices;
  if (!adom.empty()) {
    auto listed = listForRun(client, adom, device, sn, "list devices error: %s");
    if (!listed) return std::unexpected(listed.error());
    devices = std::move(*listed);
  } else {
    auto adoms = orvlib::GetAcceptedAdoms(client);
    if (!adoms) return util::errorf("List adom error : %s", adoms.error());
    if (adoms->Result.empty()) {
      log().warning("The ADOM list answer holds no result: no ADOM to back up");
    }
    // The lists of all ADOMs are gathered before the first batch, so one that fails ends the run
    // before a configuration is requested or a file written.
    for (const orvlib::AdomStruct& entry : orvlib::adomsOf(*adoms)) {
      auto listed = listForRun(client, entry.Name, device, sn,
                               "error to get list of adom and device tuples, error: %s");
      if (!listed) return std::unexpected(listed.error());
      for (auto& tuple : *listed) devices.push_back(std::move(tuple));
    }
  }

  // Batches: the peak memory stays that of one batch (see the allocator
  // tuning in main).
  // One scan of the folder for the whole run, however many devices.
  BackupHistory history = BackupHistory::scanWorkingDirectory();
  BackupTally tally;
  std::span<AdomDeviceTuple> all(devices);
  for (auto [start, end] : batchBounds(devices.size(), static_cast<std::size_t>(batch))) {
    // A stop signal ends the run between batches; the files saved so far stay.
    if (util::interruptRequested()) {
      tally.interrupted = true;
      return tally;
    }
    // The slice is a view into `devices`, so that vector must not grow or shrink while batches
    // run.
    std::span<AdomDeviceTuple> slice = all.subspan(start, end - start);
    tally += getSliceConfig(client, slice, orvIp, orvSn, orvHostname, &history, options);
    // The files are written; keep memory bounded by one batch.
    for (AdomDeviceTuple& tuple : slice) tuple.Config.reset();
  }
  log().info("%s", summaryLine(tally));
  return tally;
}

}  // namespace orvcli
