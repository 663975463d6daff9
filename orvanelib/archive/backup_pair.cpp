/*
 * Finds a free stamp for a backup pair and stages the pair's two files. stagePair takes the chosen
 * stamp, adds the configuration to the batch and, only when that and its SHA-1 succeeded, the
 * metadata completed by pairMetadata. Failures are left in the returned StagedPair; confSaved and
 * metaSaved keep their initial value here, as they belong to the time after the flush.
 */
#include "orvanelib/archive/backup_pair.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "orvanelib/transport/liblog.hpp"
#include "util/gofmt.hpp"

namespace orvcli {

using orvlib::log;

orvlib::BackupMetadata pairMetadata(orvlib::BackupMetadata device, const RunServer& server,
                                    const std::string& adom, const std::string& sha1,
                                    std::time_t downloaded) {
  device.Adom = adom;
  device.Sha1 = sha1;
  // The real download time goes in even when freeStamp moved the name to a later second.
  device.Downloaded = std::to_string(static_cast<long long>(downloaded));
  device.OrvHostname = server.hostname;
  device.OrvIp = server.ip;
  device.OrvSn = server.serial;
  return device;
}

std::optional<std::string> freeStamp(const std::string& folder, const std::string& adom,
                                     const std::string& device, std::time_t now) {
  auto taken = [&](const std::string& stamp) {
    struct stat info {};
    for (const std::string& name : {orvlib::backupConfigFileName(adom, device, stamp),
                                    orvlib::backupMetadataFileName(adom, device, stamp)}) {
      const std::string path = folder == "." ? name : folder + "/" + name;
      // lstat sees a dangling symbolic link as taken too, and an error other than ENOENT counts as
      // taken, since the name is then not known to be free.
      if (::lstat(path.c_str(), &info) == 0 || errno != ENOENT) return true;
    }
    return false;
  };
  const std::string own = orvlib::backupTimestamp(now);
  if (!taken(own)) return own;
  // With the stamps of now and now + 1 taken, the result is that of now + 2; the last one tried is
  // now + 30.
  for (std::time_t later = now + 1; later <= now + kStampTries; ++later) {
    std::string stamp = orvlib::backupTimestamp(later);
    if (taken(stamp)) continue;
    log().info("Device %s (%s): a backup named %s exists already, this one is named %s", device,
               adom, own, stamp);
    return stamp;
  }
  return std::nullopt;
}

StagedPair stagePair(orvlib::ReceivedConfig& config, const std::string& folder,
                     const std::string& adom, const std::string& device,
                     const orvlib::BackupMetadata& meta, const RunServer& server, bool shared,
                     std::time_t now, const std::string& stamp, util::DurableBatch& batch) {
  StagedPair pair;
  pair.stamp = stamp;
  pair.confName = orvlib::backupConfigFileName(adom, device, pair.stamp);
  pair.metaName = orvlib::backupMetadataFileName(adom, device, pair.stamp);
  if (auto named = orvlib::checkPlainFileName(pair.confName); !named) {
    pair.conf = std::unexpected(named.error());
    return pair;
  }
  pair.conf = config.stageInto(batch, pair.confName, 0644, shared);
  const auto& digest = config.sha1();
  // The configuration may be staged although its digest failed: hashFailure then tells why, and
  // meta keeps its initial failure.
  if (!digest) pair.hashFailure = digest.error();
  if (!pair.conf || !digest) return pair;
  // No metadata without its configuration file.
  pair.metadata = pairMetadata(meta, server, adom, *digest, now);
  if (auto named = orvlib::checkPlainFileName(pair.metaName); !named) {
    pair.meta = std::unexpected(named.error());
    return pair;
  }
  pair.meta = batch.addContent(folder == "." ? pair.metaName : folder + "/" + pair.metaName,
                               orvlib::renderBackupMetadata(pair.metadata), 0644);
  return pair;
}

}  // namespace orvcli
