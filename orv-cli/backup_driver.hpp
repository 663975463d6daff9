// The getConfigs driver: output directory, server identity, device selection,
// batching, the proxied backup of each batch and the files written for each
// received configuration.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanelib/backup.hpp"
#include "orvanelib/client.hpp"
#include "util/error.hpp"

namespace orvcli {

// Backs up the devices selected by `device` / `sn` (see isMatching) in the
// ADOM `adom`, or in every ADOM of the server when `adom` is empty, `batch`
// devices per proxy request. Unless `dir` is exactly ".", the process first
// changes its working directory to `dir` (and stays there); files are written
// into the working directory. Per-device failures are logged and do not make
// the result an error; an error is returned when the output directory, the
// server identity request, the ADOM list ("List adom error : %s", also when the
// list is refused) or a device list fails, and for a batch size below 1. Ends
// the process (see getListAdomDevice) when an ADOM's device list cannot be
// requested at all.
util::Result<void> getConfigs(orvlib::OrvaneClient& client, const std::string& adom,
                              const std::string& device, const std::string& sn,
                              const std::string& dir, std::int64_t batch);

// The devices of `adom` selected by isMatching, in the server's order, each
// with its device-side metadata filled and no configuration. Fails with
// "retrieving devices in adom '%s' failed" when the reply has no device list
// (no "data", or "data" null or not a list, or no usable first result).
// Device entries that are not objects, or that have no text "name", are
// passed over with a WARNING; other missing or non-text members read as "".
// Ends the process with status 1 (CRITICAL "List device error : %s") when the
// request itself fails.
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
// device (by position, else by name), decodes it and saves the configuration
// and metadata files of every device that received one. Every failure is
// logged; nothing is returned. The received configurations stay in the
// batch's `Config` fields (the driver releases them after each batch).
void getSliceConfig(orvlib::OrvaneClient& client, std::span<orvlib::AdomDeviceTuple> batch,
                    const std::string& orvIp, const std::string& orvSn,
                    const std::string& orvHostname);

// Assigns each successful answer to its device of `batch` (by position, else
// by name; an answer for a name listed twice goes to each) and stores its
// configuration; failed and unknown answers are logged. Consumes `answers`.
void assignAnswers(std::vector<orvlib::BackupStruct>& answers,
                   std::span<orvlib::AdomDeviceTuple> batch);

// Stores one answer's configuration into `device`: a `response` starting with
// "#" as it is, anything else Base64-decoded (on a fault the decoded part, with
// an ERROR). `response` is consumed.
void storeConfig(orvlib::AdomDeviceTuple& device, std::string&& response);

// Writes the configuration file "<adom>-<device>-<stamp>.conf" (mode 0644,
// replacing an existing file) into the working directory and returns the
// SHA-1 of `configuration` as 40 lowercase hex digits. Fails with "fail to get
// current directory, error: %s" or "fail to write config to file %s, error:
// %s" (also when the name would not be a file directly in the working
// directory); nothing is written then.
util::Result<std::string> saveConfig(std::string_view configuration, const std::string& adom,
                                     const std::string& device, const std::string& stamp);

// Writes the metadata file "<adom>-<device>-<stamp>.xml" for `meta` with its
// Adom set to `adom`. Fails with "fail to get current directory, error: %s" or
// "fail to write metadata to file %s, error: %s".
util::Result<void> saveMeta(const std::string& adom, const std::string& device,
                            const std::string& stamp, orvlib::BackupMetadata meta);

}  // namespace orvcli
