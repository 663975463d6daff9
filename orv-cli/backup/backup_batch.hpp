// One batch of a getConfigs run: each answer of the proxy reply assigned to
// its device, then each device in batch order judged, saved (configuration
// and metadata files) or reported, and its outcome recorded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orv-cli/backup/backup_outcome.hpp"
#include "orvanelib/archive/backup_history.hpp"
#include "orvanelib/archive/backup_pair.hpp"
#include "orvanelib/archive/run_record.hpp"
#include "orvanelib/backup/backup.hpp"
#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"
#include "util/file.hpp"

namespace orvcli {

// What every batch of one run shares.
struct BackupRun {
  RunServer server;          // written into every metadata file
  std::string folder = ".";  // where the files go and the configurations arrive
  BackupClock clock = [] { return std::time(nullptr); };
  BackupOptions options;
  BackupHistory* history = nullptr;  // null: no comparison, no retention
  // The file-name stems ("<adom>-<device>") taken by devices of this run,
  // with the length of the ADOM's name of the device that took each (its
  // name is the rest of the stem): two devices never share a file.
  std::unordered_map<std::string, std::size_t> claimed;
};

// Everything after one batch's proxy answer (or its failure): assignment,
// then each device in batch order, saved or its configuration removed.
// Returns the tally of the batch's devices, one outcome record each.
//
// A configuration that is no configuration (ReceivedConfig::damage), or
// whose file names would be those of an earlier device of the run, is not
// written: one ERROR, the device counts as failed. With a history, each
// configuration is compared with the newest intact earlier backup of its
// device (INFO "changed since", "unchanged since", "first backup", or the
// newer copy found missing or damaged: written as changed), `options`
// apply and the history learns the new pair.
BackupTally settleSlice(std::span<orvlib::AdomDeviceTuple> batch,
                        util::Result<std::vector<orvlib::ProxyAnswer>> reply, BackupRun& run);

// One device of a batch between its judgement and its report: what it
// logged before its files were on disk is logged when it is reported.
struct DeviceSave {
  DeviceRecord outcome;
  std::vector<std::string> lines;
  std::optional<StagedPair> pair;
  bool received = false;  // a configuration was assigned to it
  std::uint64_t size = 0;
};

// settleSlice in two steps, for a caller that makes the files durable
// elsewhere (on another thread, together with other batches' files):
// stageSlice assigns, judges and writes the batch's files into `files`;
// once `files` is committed, reportSlice reports each device in batch order
// (its held lines, "Saved ..."), lets the history learn its pair, applies
// retention and settles it. `flushed`: the commit's results by file number.
struct StagedSlice {
  std::span<orvlib::AdomDeviceTuple> batch;
  std::vector<DeviceSave> saves;
  BackupTally tally;  // what the judgement counted so far
};
StagedSlice stageSlice(std::span<orvlib::AdomDeviceTuple> batch,
                       util::Result<std::vector<orvlib::ProxyAnswer>> reply, BackupRun& run,
                       util::DurableBatch& files);
BackupTally reportSlice(StagedSlice& slice, const std::vector<util::Result<void>>& flushed,
                        BackupRun& run);

// Assigns each successful answer to its device of `batch` (by position, else
// by name; an answer for a name listed twice goes to each) and stores its
// configuration; failed and unknown answers are logged. Consumes `answers`.
void assignAnswers(std::vector<orvlib::ProxyAnswer>& answers,
                   std::span<orvlib::AdomDeviceTuple> batch);

// Stores one answer's configuration into `device`, logging a Base64 fault at
// ERROR and the size at DEBUG.
void storeConfig(orvlib::AdomDeviceTuple& device, std::shared_ptr<orvlib::ReceivedConfig> config);

}  // namespace orvcli
