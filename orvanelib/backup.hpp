// Configuration backup through the server's proxy facility: one JSON-RPC
// "exec" of "/sys/proxy/json" asks the server to fetch the configuration
// backup of several devices at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/backup_metadata.hpp"
#include "orvanelib/client.hpp"
#include "orvanelib/envelope.hpp"
#include "util/error.hpp"

namespace orvlib {

// One device selected for backup.
struct AdomDeviceTuple {
  std::string Adom;        // the ADOM in which the device was listed
  std::string Devicename;  // the device record's "name"
  // The downloaded configuration; absent until one is received. Present but
  // empty is a received empty configuration.
  std::optional<std::string> Config;
  BackupMetadata Meta;     // the device part is filled at selection time
  std::string ConnStatus;  // "conn_status"; only "up" devices are requested
};

// Reply records of the proxy call.
struct BackupStatus {
  std::int64_t Code = 0;  // "code"; 0 for success
  std::string Message;    // "message"
};

struct BackupStruct {
  std::string Response;  // "response": the configuration, plain ("#...") or Base64
  BackupStatus Status;   // "status"
  std::string Target;    // "target": the device name the answer belongs to
};

struct BackupDataStruct {
  std::vector<BackupStruct> Data;  // "data"
};

struct BackupResultStruct {
  std::vector<BackupDataStruct> Result;  // "result"
};

inline constexpr std::string_view kProxyUrl = "/sys/proxy/json";
inline constexpr std::string_view kBackupResource =
    "/api/v2/monitor/system/config/backup/?scope=global";

// The proxy request for the devices of `batch` whose ConnStatus is exactly
// "up" (target "/adom/<ADOM>/device/<name>" each, in batch order; the list
// may be empty). Logs one DEBUG line per device saying whether it is asked for.
OrvaneRequest backupRequest(const std::string& session, std::span<const AdomDeviceTuple> batch);

// Decodes a proxy reply with the usual answer rules (member names matched
// without regard to letter case, unknown members ignored, a member of the
// wrong type skipped while the rest is still decoded). A body that is not
// well-formed JSON, or not an object, decodes to nothing. Only the first
// "result" element is kept: the others are never used, and skipping them
// keeps memory bounded by what is used.
BackupResultStruct decodeBackupResult(std::string_view body);

// Sends the proxy request for `batch` on its own exchange and returns the
// "data" list of the reply's first result (empty when the reply has no
// result or cannot be decoded). Logs a send or read failure at ERROR and
// returns it. `batch` is not changed.
util::Result<std::vector<BackupStruct>> VxrBackup(OrvaneClient& client,
                                                  std::span<const AdomDeviceTuple> batch);

}  // namespace orvlib
