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

#include "orv-cli/backup/backup_outcome.hpp"
#include "orvanelib/backup/backup.hpp"
#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"

namespace orvcli {

// The one resolution of the output folder, at the command's edge: unless
// `dir` is exactly ".", the process changes its working directory to `dir`
// (and stays there); returns the working directory then, absolute, with its
// symbolic links resolved. Everything below the command (the pairs, the
// history, the clean-up of temporary files, the run's record) is handed this
// value. A folder the run cannot write into (unless `noFiles`) is an error
// before any request.
util::Result<std::string> enterOutputFolder(const std::string& dir, bool noFiles);

// Backs up the devices selected by `device` / `sn` (see isMatching) in the
// ADOM `adom`, or in every ADOM of the server when `adom` is empty, `batch`
// devices per proxy request. The files go into `folder` (an existing
// directory, as enterOutputFolder gives it), each pair stamped with the time `clock` gives when it
// is written. Per-device failures are logged and recorded in the tally, not
// returned as an error; so is an ADOM of the ADOM list whose device list is
// refused or unreadable (ERROR "Cannot back up the devices of ADOM %s: %s",
// with the server's code and message): the other ADOMs are backed up. An
// error is returned when the server identity request, the ADOM list ("List
// adom error : %s", also when the list is refused), the device list of the
// given `adom` ("list devices error: %s") or any device list request itself
// ("List device error : %s") fails, and for a batch size below 1. Returns
// the run's tally; its summary line is logged at INFO. A stop request
// between batches returns the tally so far, marked `interrupted`, without
// the summary line.
util::Result<BackupTally> backupConfigs(orvlib::OrvaneClient& client, const std::string& adom,
                                        const std::string& device, const std::string& sn,
                                        const std::string& folder, const BackupClock& clock,
                                        std::int64_t batch, const BackupOptions& options = {});

// The selected devices of one ADOM, each with its device-side metadata
// filled and no configuration, in the server's order. A list that cannot be
// requested ("List device error : %s") sets `requestFailed`: the connection
// is in doubt and the run ends. A refused list, or a reply without a device
// list (no "data", or "data" null or not a list, or no usable first result),
// is the ADOM's own failure, with the server's reason. Device entries that
// are not objects, or that have no text "name", are passed over with a
// WARNING; other missing or non-text members read as "".
struct AdomListing {
  util::Result<std::vector<orvlib::AdomDeviceTuple>> devices;
  bool requestFailed = false;
};
AdomListing listForRun(orvlib::OrvaneClient& client, const std::string& adom,
                       const std::string& device, const std::string& sn);

// Whether a device is selected. A non-empty `snPattern` tests `serial` only;
// otherwise `name` is tested against `devicePattern`. Exact equality selects
// first; then the pattern is searched (RE2 syntax, unanchored) in the text.
// A pattern that does not compile selects nothing but exact equals and logs
// "Regex error: %s" once, when it is first tried.
bool isMatching(std::string_view name, std::string_view devicePattern, std::string_view serial,
                std::string_view snPattern);

}  // namespace orvcli
