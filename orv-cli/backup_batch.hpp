// The batches of a getConfigs run: sending the proxy requests (one at a time,
// or several in flight on connections of their own) and handling each answer
// in batch order, so the log and the files are the same either way.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "orv-cli/backup_driver.hpp"
#include "orvanelib/backup.hpp"
#include "orvanelib/client.hpp"
#include "util/error.hpp"

namespace orvcli {

// The server identity written into every metadata file.
struct ServerIdentity {
  std::string ip;
  std::string sn;
  std::string hostname;
};

// The process's working directory.
util::Result<std::string> currentDirectory();

// Everything after one batch's proxy answer (or its failure): assignment,
// then each device in batch order, saved or its configuration removed.
BackupTally settleSlice(std::span<orvlib::AdomDeviceTuple> batch,
                        util::Result<std::vector<orvlib::ProxyAnswer>> reply,
                        const ServerIdentity& server, BackupHistory* history,
                        const BackupOptions& options);

// Runs every batch of `batchSize` devices of `devices`, with up to
// `options.parallel` proxy requests in flight, and returns the tally. Ends
// the run at an interrupt (between batches; the transfers in flight stop and
// the configurations not saved leave no file).
BackupTally runBatches(orvlib::OrvaneClient& client, std::span<orvlib::AdomDeviceTuple> devices,
                       std::size_t batchSize, const ServerIdentity& server,
                       BackupHistory& history, const BackupOptions& options);

}  // namespace orvcli
