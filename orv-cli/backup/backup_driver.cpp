#include "orv-cli/backup/backup_driver.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "orv-cli/backup/backup_lanes.hpp"
#include "orv-cli/backup/run_outcome.hpp"
#include "orvanelib/archive/backup_history.hpp"
#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/inventory/devices.hpp"
#include "orvanelib/inventory/queries.hpp"
#include "orvanelib/transport/envelope.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "orvanelib/transport/session.hpp"
#include "util/file.hpp"

namespace orvcli {

using orvlib::AdomDeviceTuple;
using orvlib::BackupMetadata;
using orvlib::log;

namespace {

// The last pattern compiled. A run uses one pattern for every device record,
// so compiling it once is enough; the match messages stay per record, and
// `fresh` says whether this call compiled it (an invalid one is reported once).
const RE2& compiledPattern(std::string_view pattern, bool& fresh) {
  // Both statics outlive the call, so the returned reference stays valid only until a call with a
  // different pattern replaces the RE2 object.
  static std::string cachedPattern;
  static std::unique_ptr<RE2> cached;
  // The null test is needed as well as the comparison: cachedPattern starts out empty, so a first
  // call with an empty pattern would otherwise count as cached and dereference a null pointer.
  fresh = !cached || cachedPattern != pattern;
  if (fresh) {
    RE2::Options options;
    options.set_log_errors(false);
    cached = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    cachedPattern = std::string(pattern);
  }
  return *cached;
}

// Host part of "host:port": the text before the first colon.
std::string hostPart(const std::string& target) { return target.substr(0, target.find(':')); }

// The process's working directory.
util::Result<std::string> currentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return util::fail(std::strerror(errno));
    // ERANGE means that the path did not fit, so the buffer doubles until it does; other errors
    // end the attempt.
    buffer.resize(buffer.size() * 2);
  }
  // getcwd leaves a NUL-terminated path in a larger buffer, so the string is cut to its text;
  // otherwise the padding would be part of the folder name.
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

}  // namespace

bool isMatching(std::string_view name, std::string_view devicePattern, std::string_view serial,
                std::string_view snPattern) {
  const bool bySerial = !snPattern.empty();
  const std::string_view text = bySerial ? serial : name;
  const std::string_view pattern = bySerial ? snPattern : devicePattern;
  // Equality comes first so that a name with regexp characters selects itself: the pattern "fw(1)"
  // searched as a regexp finds "fw1" but not "fw(1)". With both patterns empty, the search below
  // matches any text, so every device is selected.
  if (text == pattern) {
    log().debug("'%s' matches: %s", pattern, text);
    return true;
  }
  bool fresh = false;
  const RE2& re = compiledPattern(pattern, fresh);
  // An invalid pattern stays cached too, so later records fail here without another compilation or
  // message.
  if (!re.ok()) {
    if (fresh) log().error("Regex error: %s", re.error());
    return false;
  }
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

// The devices of `adom` in a device-list `reply`, selected by isMatching,
// handed to `into` (its push(device), and expect(n) when it has one: up to
// n more to come, 0 when no more).
template <typename Sink>
util::Result<void> selectAdomDevices(const boost::json::value& reply, const std::string& adom,
                                     const std::string& device, const std::string& sn, Sink& into) {
  const boost::json::array* records = orvlib::deviceRecordsOf(reply);
  if (records == nullptr) return util::errorf("retrieving devices in adom '%s' failed", adom);

  // The names for the DEBUG line, only when it is written.
  const bool showing = log().enabled(util::Level::Debug);
  std::vector<std::string> shown;
  std::size_t taken = 0;
  // The whole list is usually selected: sized once, not doubled.
  if constexpr (requires { into.expect(records->size()); }) into.expect(records->size());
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
    tuple.Meta = std::move(meta);
    if (showing) shown.push_back(util::goSprintf("%s(%s)", tuple.Devicename, adom));
    into.push(std::move(tuple));
    ++taken;
  }
  if constexpr (requires { into.expect(0); }) into.expect(0);
  if (taken == 0) {
    log().debug("No device found in: %s", adom);
  } else {
    log().debug("List of found devices to backup: %v", shown);
  }
  return {};
}

// The selected devices of `adom` handed to `into`; see listForRun.
template <typename Sink>
AdomListing listInto(orvlib::OrvaneClient& client, const std::string& adom,
                     const std::string& device, const std::string& sn, Sink& into) {
  // The members a run reads of each record; the rest are not kept.
  static constexpr std::string_view kMembers[] = {"name", "hostname",     "ip",
                                                  "sn",   "platform_str", "conn_status"};
  auto reply = orvlib::ListDeviceInAdomKeeping(client, adom, kMembers);
  if (!reply) return {util::errorf("List device error : %s", reply.error()), true};
  if (auto verdict = orvlib::judgeAnswer(*reply); !verdict) {
    return {std::unexpected(verdict.error()), false};
  }
  if (auto selected = selectAdomDevices(*reply, adom, device, sn, into); !selected) {
    return {std::unexpected(selected.error()), false};
  }
  return {std::vector<AdomDeviceTuple>{}, false};
}

// One ADOM's selection as a list of its own.
struct ListSink {
  std::vector<AdomDeviceTuple> devices;
  void expect(std::size_t more) {
    if (more > 0) {
      devices.reserve(devices.size() + more);
    } else if (devices.size() < devices.capacity() / 2) {
      devices.shrink_to_fit();
    }
  }
  void push(AdomDeviceTuple device) { devices.push_back(std::move(device)); }
};

}  // namespace

AdomListing listForRun(orvlib::OrvaneClient& client, const std::string& adom,
                       const std::string& device, const std::string& sn) {
  ListSink into;
  AdomListing listed = listInto(client, adom, device, sn, into);
  if (listed.devices) listed.devices = std::move(into.devices);
  return listed;
}

namespace {

// The server's identity as the metadata files name it: the host the run
// addressed, the serial number and the host name of its status.
util::Result<RunServer> readIdentity(orvlib::OrvaneClient& client) {
  auto info = orvlib::GetInfo(client);
  if (!info) return util::errorf("fail to get Orvane informations, error: %s", info.error());
  const std::string orvIp = hostPart(client.Config.Auth != nullptr ? client.Config.Auth->Hostname
                                                                   : client.Config.FwTarget);
  // A reply without a first result or with a non-object "data" reads as an
  // identity without serial number and host name: the backups are still
  // worth making, and the messages below say what is missing.
  const boost::json::object* status = nullptr;
  if (!info->Result.empty()) status = info->Result.front().Data.if_object();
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
  return RunServer{client.Config.FwTarget, orvSn, orvHostname, orvIp};
}

// The selected devices of `adom`, or of every ADOM of the server when it is
// empty, into `devices`; an ADOM whose devices cannot be listed joins
// `failedAdoms`.
util::Result<void> listSelected(orvlib::OrvaneClient& client, const std::string& adom,
                                const std::string& device, const std::string& sn,
                                DeviceBatches& devices, std::vector<AdomFailure>& failedAdoms) {
  if (!adom.empty()) {
    auto listed = listInto(client, adom, device, sn, devices);
    if (!listed.devices) {
      if (listed.requestFailed) return std::unexpected(listed.devices.error());
      return util::errorf("list devices error: %s", listed.devices.error());
    }
    return {};
  }
  auto adoms = orvlib::GetAcceptedAdoms(client);
  if (!adoms) return util::errorf("List adom error : %s", adoms.error());
  if (adoms->Result.empty()) {
    log().warning("The ADOM list answer holds no result: no ADOM to back up");
  }
  for (const orvlib::AdomStruct& entry : orvlib::adomsOf(*adoms)) {
    auto listed = listInto(client, entry.Name, device, sn, devices);
    if (!listed.devices) {
      if (listed.requestFailed || orvlib::sessionLost(client)) {
        return std::unexpected(listed.devices.error());
      }
      // One ADOM's refusal leaves the others to back up.
      log().error("Cannot back up the devices of ADOM %s: %s", entry.Name, listed.devices.error());
      failedAdoms.push_back({entry.Name, listed.devices.error().text});
    }
  }
  return {};
}

}  // namespace

util::Result<std::string> enterOutputFolder(const std::string& dir, bool noFiles) {
  if (dir != ".") {
    int cause = dir.find('\0') != std::string::npos ? EINVAL : 0;
    if (cause == 0 && ::chdir(dir.c_str()) != 0) cause = errno;
    if (cause != 0) {
      return util::errorf("fail to change output dir to '%s', error: %s", dir,
                          util::goSprintf("chdir %s: %s", dir, std::strerror(cause)));
    }
  }
  auto folder = currentDirectory();
  if (!folder) return util::errorf("fail to get current directory, error: %s", folder.error());
  // Refused before the first download, not device after device.
  if (!noFiles && ::access(".", W_OK | X_OK) != 0) {
    return util::errorf("cannot write into the folder '%s': %s", *folder, std::strerror(errno));
  }
  return folder;
}

util::Result<BackupTally> backupConfigs(orvlib::OrvaneClient& client, const std::string& adom,
                                        const std::string& device, const std::string& sn,
                                        const std::string& folder, const BackupClock& clock,
                                        std::int64_t batch, const BackupOptions& options) {
  if (batch < 1) return util::errorf("batch size must be at least 1, got %d", batch);
  log().info("Saving configuration files and metadata in folder: '%s'", folder);
  // Files a killed run left half-written; an hour is far beyond any run's
  // own temporary file, so a concurrent run's are kept.
  // The folder is read once for both, and for the earlier backups.
  std::size_t removed = 0;
  BackupHistory history = BackupHistory::scanDirectory(folder, clock() - 3600, &removed);
  if (removed > 0) {
    log().info("Removed %d temporary files older than one hour left by an earlier run", removed);
  }
  log().debug("Parameters for getConfigs [adom: %s] [device: %s] [serial: %s]", adom, device, sn);

  // Server identity.
  auto identity = readIdentity(client);
  if (!identity) return std::unexpected(identity.error());
  const std::string& orvIp = identity->ip;
  const std::string& orvSn = identity->serial;
  const std::string& orvHostname = identity->hostname;
  if (options.observer != nullptr) {
    if (auto usable = options.observer->identified(orvIp, orvSn, orvHostname); !usable) {
      return std::unexpected(usable.error());
    }
  }

  // Device list.
  std::vector<AdomFailure> failedAdoms;
  DeviceBatches devices(static_cast<std::size_t>(batch));
  if (auto listed = listSelected(client, adom, device, sn, devices, failedAdoms); !listed) {
    return std::unexpected(listed.error());
  }
  if (options.observer != nullptr) options.observer->selected(devices.count());

  // A selection that selects nothing is a mistake to hear of, not a success.
  if (devices.count() == 0 && (!device.empty() || !sn.empty())) {
    log().error("No device matches %s %q", sn.empty() ? "-device" : "-sn",
                sn.empty() ? device : sn);
  }

  BackupRun run;
  run.server = *identity;
  run.folder = folder;
  run.clock = clock;
  run.options = options;
  run.history = &history;
  BackupTally tally = runBatches(client, devices, run);
  tally.failedAdoms = std::move(failedAdoms);
  if (tally.interrupted) return tally;
  history.saveIndex();
  if (!tally.stoppedBy.empty()) return util::fail(tally.stoppedBy);
  log().info("%s", summaryLine(tally));
  if (tally.onlySecretsDiffer > 0 && !options.ignoreSecrets) {
    log().info("%s", onlySecretsLine(tally.onlySecretsDiffer));
  }
  return tally;
}

}  // namespace orvcli
