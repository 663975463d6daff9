// What one backup run did, device by device: the record that the run
// report (-report), the metrics file (-metrics) and the git history (-git)
// are made from. It knows no server and no command.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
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

  bool operator==(const DeviceRecord&) const = default;
};

// A list of DeviceRecords that gives back each record as it was added (or
// last set), byte for byte. A record is kept as a fixed header (outcome,
// change and flags as bytes, a SHA-1 of 40 lower-case hex digits as its 20
// bytes, the ADOM as a number into the run's ADOM names) and its other
// texts, length-prefixed, in the list's own blocks of memory. Records are
// expanded one at a time, when asked for.
class DeviceRecords {
 public:
  DeviceRecords() = default;
  DeviceRecords(std::initializer_list<DeviceRecord> records);

  void reserve(std::size_t count) { heads_.reserve(count); }
  void add(const DeviceRecord& record);
  // Replaces record `index` (< size()). Its earlier texts stay unused in the
  // blocks until clear(): meant for the few records a run changes.
  void set(std::size_t index, const DeviceRecord& record);
  void clear();

  std::size_t size() const { return heads_.size(); }
  bool empty() const { return heads_.empty(); }
  // Record `index` (< size()), expanded.
  DeviceRecord operator[](std::size_t index) const;

  // Parts of record `index` read or changed without expanding it.
  RecordOutcome outcome(std::size_t index) const;
  void setOutcome(std::size_t index, RecordOutcome outcome);
  std::string_view adom(std::size_t index) const;
  std::string_view name(std::size_t index) const;
  void setInRepository(std::size_t index);

  // How many records have `outcome`.
  std::size_t count(RecordOutcome outcome) const;

  // Iterates over the records expanded, one at a time.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = DeviceRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = DeviceRecord;
    Iterator() = default;
    Iterator(const DeviceRecords* list, std::size_t index) : list_(list), index_(index) {}
    DeviceRecord operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++index_;
      return was;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const DeviceRecords* list_ = nullptr;
    std::size_t index_ = 0;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, heads_.size()}; }

 private:
  // Where a record's texts are: a block and an offset in it (not a pointer,
  // so that a copied list stays right).
  struct Head {
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
    std::uint32_t adom = 0;
    std::uint8_t outcome = 0;
    std::uint8_t change = 0;
    std::uint8_t flags = 0;
    std::array<std::uint8_t, 20> sha1{};
  };

  void pack(Head& head, const DeviceRecord& record);
  std::uint32_t adomNumber(const std::string& adom);
  // Room for `size` bytes of texts; sets the head's block and offset.
  char* room(Head& head, std::size_t size);
  const char* textsOf(const Head& head) const;

  std::vector<Head> heads_;
  std::vector<std::string> blocks_;
  std::size_t current_ = 0;  // the block small texts go into, when blocks_ has one
  std::vector<std::string> adoms_;
  std::unordered_map<std::string, std::uint32_t> adomNumbers_;
  std::array<std::size_t, 4> counts_{};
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
  DeviceRecords devices;

  std::size_t count(RecordOutcome outcome) const { return devices.count(outcome); }
  bool succeeded() const { return status == 0; }
};

}  // namespace orvcli
