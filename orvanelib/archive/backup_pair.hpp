// Writing one backup pair into the folder: the configuration file
// "<adom>-<device>-<stamp>.conf" and its metadata file, staged into a
// durable batch (util::DurableBatch) that makes them durable together.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

#include "orvanelib/archive/run_record.hpp"
#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/backup/received_config.hpp"
#include "util/error.hpp"
#include "util/file.hpp"

namespace orvcli {

// How many later seconds a pair's stamp may move to when its names are
// taken: far beyond the reruns of one second or a repeated hour's runs.
constexpr std::time_t kStampTries = 30;

// The stamp of the pair of `device` (of `adom`) downloaded at `now` in
// `folder`: that of `now`, or when a pair (or either of its files) already
// has it, the next second's that is free, said at INFO. A pair of an earlier
// run is never replaced (the metadata keeps the true download time); none
// when every stamp tried is taken.
std::optional<std::string> freeStamp(const std::string& folder, const std::string& adom,
                                     const std::string& device, std::time_t now);

// The metadata document of a pair, as the folder's copy of a download holds
// it: the device's fields `device`, completed with the server's, the ADOM,
// the configuration's SHA-1 and the download time.
orvlib::BackupMetadata pairMetadata(orvlib::BackupMetadata device, const RunServer& server,
                                    const std::string& adom, const std::string& sha1,
                                    std::time_t downloaded);

// A device's pair, written and waiting for its batch's flush: the numbers
// of its files in the batch (or why each could not be written).
struct StagedPair {
  std::string stamp;
  std::string confName;
  std::string metaName;
  util::Result<std::size_t> conf = util::fail("not written");
  util::Result<std::size_t> meta = util::fail("not written");
  orvlib::BackupMetadata metadata;  // what the metadata file holds
  std::optional<util::Error> hashFailure;
  // After the batch's flush and renames.
  util::Result<void> confSaved = util::fail("not written");
  util::Result<void> metaSaved = util::fail("not written");
};

// Writes the pair of `config` (received for `device` of `adom`, into
// `folder`) into `batch`, stamped `stamp`, downloaded at `now` from
// `server`; `meta` holds the device's fields of its metadata (see
// pairMetadata). With `shared` the configuration stays for another device. A configuration or
// metadata name that would not be a plain file of the folder is not written; a configuration's
// failure is reported with the pair, after the batch.
StagedPair stagePair(orvlib::ReceivedConfig& config, const std::string& folder,
                     const std::string& adom, const std::string& device,
                     const orvlib::BackupMetadata& meta, const RunServer& server, bool shared,
                     std::time_t now, const std::string& stamp, util::DurableBatch& batch);

}  // namespace orvcli
