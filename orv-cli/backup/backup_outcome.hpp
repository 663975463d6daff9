// What a getConfigs run is asked to do beyond saving, and what it did: the
// count of each kind of outcome and one record per device, for the summary
// line and for anything that reports on the run afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "orvanelib/archive/run_record.hpp"

namespace orvcli {

class BackupDiff;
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
  // A configuration that differs from the last backup only in its encrypted
  // secrets counts as unchanged.
  bool ignoreSecrets = false;
  // Collects what changed against the last intact backup; may be null.
  BackupDiff* diff = nullptr;
  // The tally keeps each device's record (BackupTally::devices). Off when
  // nothing reads them there: a fleet's records are not held for nothing.
  bool keepRecords = true;
};

// The time of each pair a run writes (its stamp and Downloaded time).
using BackupClock = std::function<std::time_t()>;

// An ADOM whose devices could not be listed: none of them was backed up.
struct AdomFailure {
  std::string adom;
  std::string reason;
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
  std::size_t skippedUnchanged = 0;   // unchanged and not written (onlyChanged)
  std::size_t onlySecretsDiffer = 0;  // differed from the last backup only in their secrets
  std::uint64_t bytesSaved = 0;       // of the configuration files written
  bool interrupted = false;           // a stop request ended the run before its last batch
  // Why the run ended before its last batch otherwise (the server ended the
  // session and a new one could not be had), with the server's code and
  // message; empty when it did not.
  std::string stoppedBy;
  // In the order the devices were handled (with BackupOptions::keepRecords).
  std::vector<DeviceRecord> devices;
  std::vector<AdomFailure> failedAdoms;  // in the server's order

  BackupTally& operator+=(const BackupTally& other);
};

// The summary line of a run:
// "Backup summary: selected N, saved N, not connected N, failed N, changed N,
// unchanged N, first backups N", followed by ", ADOMs not listed N" when an
// ADOM's devices could not be listed.
std::string summaryLine(const BackupTally& tally);

// The INFO line of a run without -ignore-secrets whose configurations, `count`
// of them, differed from their last backup only in their encrypted secrets.
std::string onlySecretsLine(std::size_t count);

}  // namespace orvcli
