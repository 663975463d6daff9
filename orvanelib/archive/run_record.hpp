// What one backup run did, device by device: the record that the run
// report (-report), the metrics file (-metrics) and the git history (-git)
// are made from. It knows no server and no command.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvcli {

// What became of one selected device. Every device the run considered has
// exactly one. A configuration equal to the last backup is unchanged even
// when the run wrote it again (onlyChanged off).
enum class RecordOutcome {
  Saved,         // its configuration is stored: new, or changed since the last backup
  Unchanged,     // received, and equal to the last backup
  Failed,        // connected, and its configuration is not stored
  NotConnected,  // skipped for its connection state
};

// "saved", "unchanged", "failed", "not-connected".
std::string_view outcomeName(RecordOutcome outcome);

struct DeviceRecord {
  std::string adom;
  std::string name;
  std::string serial;
  RecordOutcome outcome = RecordOutcome::Failed;
  std::string reason;  // why it failed, or its connection state
  std::string sha1;    // of the configuration received; empty when none
  // Written by this run: absolute paths, or names in the run's folder.
  std::vector<std::string> files;
  bool onlySecretsDiffer = false;  // differed from the last backup only in its secrets
  // How its configuration compared with the earlier backups in the folder.
  enum class Change { NotCompared, First, Changed, Unchanged };
  Change change = Change::NotCompared;
  // Its configuration and metadata written into the run's repository, as
  // "<repository>/<adom>/<name>.conf" and ".xml" after `files`.
  bool inRepository = false;
  // The stamp of the usual pair this run wrote into the run's folder
  // (<adom>-<name>-<stamp>.conf and .xml), said before `files`; empty when
  // the pair, if any, is in `files`.
  std::string folderStamp{};
};

// The server a run talked to.
struct RunServer {
  std::string target;  // host:port as the run addressed it
  std::string serial;
  std::string hostname;
  std::string ip;  // the host it was addressed by, as the metadata files name it
};

using RunClock = std::chrono::system_clock;

struct RunRecord {
  RunServer server;
  RunClock::time_point start;
  RunClock::time_point end;
  int status = 0;            // the exit status the run ends with
  bool interrupted = false;  // a stop signal ended it early
  std::string error;         // the failure that ended the run, when one did
  // The folder of the records' file names that are not absolute paths (a
  // long fleet's records do not each repeat it).
  std::string folder;
  std::string repository;  // the work tree of the records' inRepository files
  std::vector<DeviceRecord> devices;

  std::size_t count(RecordOutcome outcome) const;
  bool succeeded() const { return status == 0; }
};

}  // namespace orvcli
