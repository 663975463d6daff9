// The getConfigs driver: output directory, server identity, device selection,
// batching, the proxied backup of each batch and the files written for each
// received configuration, and what changed since the earlier backups.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv-cli/backup_history.hpp"
#include "orvanelib/backup.hpp"
#include "orvanelib/client.hpp"
#include "util/error.hpp"

namespace orvcli {

class BackupObserver;

// What a run does beyond saving every configuration it receives.
struct BackupOptions {
  bool onlyChanged = false;  // an unchanged configuration writes no files
  std::int64_t keep = 0;     // > 0: only this many newest pairs of a device stay
  // Proxy requests in flight at once, each on its own connection of the
  // session; the log and the files are those of one at a time.
  std::int64_t parallel = 1;
  // Told of the server's identity and of each device as it is settled (the
  // report, metrics and git history of a run are made from it); may be null.
  BackupObserver* observer = nullptr;
  // The folder gets no files: the observer keeps the configurations.
  bool noFiles = false;
};

// What happened to the selected devices of a run. Every selected device is
// counted once in saved, notConnected, failed, or (with onlyChanged) in
// unchanged without a save; changed + unchanged + first counts the received
// configurations that could be compared.
struct BackupTally {
  std::size_t selected = 0;
  std::size_t saved = 0;
  std::size_t notConnected = 0;
  std::size_t failed = 0;
  std::size_t changed = 0;
  std::size_t unchanged = 0;
  std::size_t first = 0;
  std::size_t skippedUnchanged = 0;  // unchanged and not written (onlyChanged)
  std::uint64_t bytesSaved = 0;      // of the configuration files written
  bool interrupted = false;  // a stop request ended the run before its last batch

  BackupTally& operator+=(const BackupTally& other);
};

// The summary line of a run:
// "Backup summary: selected N, saved N, not connected N, failed N, changed N,
// unchanged N, first backups N".
std::string summaryLine(const BackupTally& tally);

// Backs up the devices selected by `device` / `sn` (see isMatching) in the
// ADOM `adom`, or in every ADOM of the server when `adom` is empty, `batch`
// devices per proxy request. Unless `dir` is exactly ".", the process first
// changes its working directory to `dir` (and stays there); files are written
// into the working directory. Per-device failures are logged and counted in
// the tally, not returned as an error; an error is returned when the output
// directory, the server identity request, the ADOM list ("List adom error :
// %s", also when the list is refused) or a device list fails ("List device
// error : %s" when it cannot be requested at all), and for a batch size below
// 1. Returns the run's tally; its summary line is logged at INFO. A stop
// request between batches returns the tally so far, marked `interrupted`,
// without the summary line.
util::Result<BackupTally> getConfigs(orvlib::OrvaneClient& client, const std::string& adom,
                                     const std::string& device, const std::string& sn,
                                     const std::string& dir, std::int64_t batch,
                                     const BackupOptions& options = {});

// The devices of `adom` selected by isMatching, in the server's order, each
// with its device-side metadata filled and no configuration. Fails with
// "retrieving devices in adom '%s' failed" when the reply has no device list
// (no "data", or "data" null or not a list, or no usable first result).
// Device entries that are not objects, or that have no text "name", are
// passed over with a WARNING; other missing or non-text members read as "".
// Fails with "List device error : %s" when the request itself fails.
util::Result<std::vector<orvlib::AdomDeviceTuple>> getListAdomDevice(orvlib::OrvaneClient& client,
                                                                     const std::string& adom,
                                                                     const std::string& device,
                                                                     const std::string& sn);

// Whether a device is selected. A non-empty `snPattern` tests `serial` only;
// otherwise `name` is tested against `devicePattern`. Exact equality selects
// first; then the pattern is searched (RE2 syntax, unanchored) in the text.
// A pattern that does not compile selects nothing but exact equals and logs
// "Regex error: %s" for each text it is tried on.
bool isMatching(std::string_view name, std::string_view devicePattern, std::string_view serial,
                std::string_view snPattern);

// The [start, end) positions of consecutive batches of `size` (>= 1) over
// `count` devices; the last batch holds the remainder.
std::vector<std::pair<std::size_t, std::size_t>> batchBounds(std::size_t count, std::size_t size);

// Runs one batch: requests the configurations, assigns each answer to its
// device (by position, else by name), and saves the configuration and
// metadata files of every device that received one. Every failure is
// logged; nothing is returned. Each configuration is decoded and written to
// a temporary file as the answer arrives and renamed into place when saved;
// on return none is held (a configuration not saved leaves no file).
// Returns the tally of the batch's devices. With a `history`, each received
// configuration is compared with the newest earlier backup of its device
// (INFO "changed since", "unchanged since" or "first backup"), `options`
// apply and the history learns the new pair.
BackupTally getSliceConfig(orvlib::OrvaneClient& client, std::span<orvlib::AdomDeviceTuple> batch,
                           const std::string& orvIp, const std::string& orvSn,
                           const std::string& orvHostname, BackupHistory* history = nullptr,
                           const BackupOptions& options = {});

// Assigns each successful answer to its device of `batch` (by position, else
// by name; an answer for a name listed twice goes to each) and stores its
// configuration; failed and unknown answers are logged. Consumes `answers`.
void assignAnswers(std::vector<orvlib::ProxyAnswer>& answers,
                   std::span<orvlib::AdomDeviceTuple> batch);

// Stores one answer's configuration into `device`, logging a Base64 fault
// (the decoded part is kept) at ERROR and the size at DEBUG.
void storeConfig(orvlib::AdomDeviceTuple& device, std::shared_ptr<orvlib::ReceivedConfig> config);

// Saves `configuration` as the configuration file
// "<adom>-<device>-<stamp>.conf" (mode 0644, replacing an existing file) in
// the working directory and returns its SHA-1 as 40 lowercase hex digits;
// with `copy` the received configuration stays for another device. Fails
// with "fail to get current directory, error: %s" or "fail to write config
// to file %s, error: %s" (also when the name would not be a file directly in
// the working directory, or the configuration could not be stored as it
// arrived); nothing is written then.
util::Result<std::string> saveConfig(orvlib::ReceivedConfig& configuration, bool copy,
                                     const std::string& adom, const std::string& device,
                                     const std::string& stamp);

// Writes the metadata file "<adom>-<device>-<stamp>.xml" for `meta` with its
// Adom set to `adom`. Fails with "fail to get current directory, error: %s" or
// "fail to write metadata to file %s, error: %s".
util::Result<void> saveMeta(const std::string& adom, const std::string& device,
                            const std::string& stamp, orvlib::BackupMetadata meta);

}  // namespace orvcli
