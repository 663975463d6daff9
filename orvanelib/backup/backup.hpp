// Configuration backup through the server's proxy facility: one JSON-RPC
// "exec" of "/sys/proxy/json" asks the server to fetch the configuration
// backup of several devices at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/backup/backup_metadata.hpp"
#include "orvanelib/backup/received_config.hpp"
#include "orvanelib/transport/client.hpp"
#include "orvanelib/transport/envelope.hpp"
#include "orvanelib/transport/http.hpp"
#include "util/error.hpp"

namespace orvlib {

// One device selected for backup.
struct AdomDeviceTuple {
  std::string Adom;        // the ADOM in which the device was listed
  std::string Devicename;  // the device record's "name"
  // The downloaded configuration (on disk until saved); absent until one is
  // received. Shared when one answer is assigned to several devices.
  std::shared_ptr<ReceivedConfig> Config;
  BackupMetadata Meta;     // the device part is filled at selection time
  std::string ConnStatus;  // "conn_status"; only "up" devices are requested
};

// Reply records of the proxy call.
struct BackupStatus {
  std::int64_t Code = 0;  // "code"; 0 for success
  std::string Message;    // "message"
};

inline constexpr std::string_view kProxyUrl = "/sys/proxy/json";
inline constexpr std::string_view kBackupResource =
    "/api/v2/monitor/system/config/backup/?scope=global";

// One answer of a proxy reply, its configuration received to disk.
struct ProxyAnswer {
  std::shared_ptr<ReceivedConfig> Response;  // never null
  BackupStatus Status;
  std::string Target;
};

// The proxy request for the devices of `batch` whose ConnStatus is exactly
// "up" (target "/adom/<ADOM>/device/<name>" each, in batch order; the list
// may be empty): its body, and its log lines (one DEBUG line per device
// saying whether it is asked for, and the TRACE dump with the session
// masked). Apart, so that a request sent ahead of its turn is still
// described in its turn.
std::string backupRequestBody(const std::string& session, std::span<const AdomDeviceTuple> batch);
void describeBackupRequest(const std::string& session, std::span<const AdomDeviceTuple> batch);

// Receives a proxy reply as it arrives, decoded with the usual answer rules
// (member names matched without regard to letter case, unknown members
// ignored, a member of the wrong type skipped while the rest is still
// decoded; only the first "result" element is kept, the others are never
// used), with every "response" text decoded and written to a temporary file
// in `folder` piece by piece, so that memory does not grow
// with the configurations. A body that turns out not well-formed is still
// read to its end. The transfer stops when `cancel` becomes true. With
// `beside`, the digest and the writes of the larger configurations are done
// on a thread beside the receiving one (util::BlockStage).
class ProxyReplySink final : public BodySink {
 public:
  explicit ProxyReplySink(std::string folder = ".", const std::atomic<bool>* cancel = nullptr,
                          bool beside = true);
  ~ProxyReplySink() override;
  void start(std::optional<std::uint64_t> contentLength) override;
  util::Result<void> write(std::string_view piece) override;
  // After the whole body: the "data" answers of the first result, each
  // configuration complete; empty when the reply has none or is not
  // well-formed (the files received are removed then).
  std::vector<ProxyAnswer> finish();
  // After finish: the status of the reply's first result (code 0 when the
  // reply has none or is not well-formed).
  const BackupStatus& resultStatus() const { return status_; }

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  BackupStatus status_;
  const std::atomic<bool>* cancel_;
};

// One proxy request sent and its reply received, with nothing logged (the
// caller logs it in the run's order with logFetchFailure).
struct BackupFetch {
  util::Result<std::vector<ProxyAnswer>> answers;
  BackupStatus status;  // of the reply's first result
};
// `beside`: see ProxyReplySink.
BackupFetch fetchBackups(OrvaneClient& client, const std::string& body,
                         const std::string& folder = ".", const std::atomic<bool>* cancel = nullptr,
                         bool beside = true);
// Logs a failed fetch: the exchange's own line, then "Send failed: %s".
void logFetchFailure(const BackupFetch& fetch);

}  // namespace orvlib
