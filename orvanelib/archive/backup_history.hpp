// The backups already in the output folder, for telling what changed since
// the last backup of a device and for keeping only its newest pairs.
//
// One directory scan per run looks at names only: metadata files named as the
// tool names them (orvlib::parseBackupFileName) are grouped by their
// "<adom>-<device>" stem. A file's content is read only when its device's
// history is asked for, newest name first, and at most once per run; a
// configuration file is hashed only when a decision rests on it, at most once.
// What was found intact is kept in the folder's index (see backup_index): a
// later run takes a pair whose files show the same stat data as intact
// without reading them. The names the folder holds at the end of a run are
// kept too (see folder_listing): the next run takes them instead of reading
// the folder when its stamp shows nothing changed its entries since.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvanelib/archive/backup_index.hpp"
#include "orvanelib/archive/folder_watch.hpp"
#include "orvanelib/archive/stat_lookup.hpp"

namespace orvcli {

class BackupHistory {
 public:
  struct Entry {
    std::string stamp;
    long long downloaded = 0;
    std::string sha1;
  };

  // Scans `folder`. Metadata files whose name is not of the tool's pattern
  // are passed over with a DEBUG line.
  static BackupHistory scanDirectory(const std::string& folder);
  // The same, removing in the same pass the temporary files (".tmp-" and
  // six letters or digits) last changed before `staleBefore`, counted in
  // `*staleRemoved`: what killed runs left (see util::removeStaleTemporaries).
  static BackupHistory scanDirectory(const std::string& folder, std::time_t staleBefore,
                                     std::size_t* staleRemoved);

  // The newest earlier backup of the device by its Downloaded time (then by
  // its name's time), or nullptr; its configuration file is not looked at.
  // Files are read newest name first until the remaining names are too old
  // to hold a newer Downloaded time. Files that cannot be read, are not
  // metadata, or whose name does not match their content are passed over
  // with a DEBUG line.
  const Entry* newest(const std::string& adom, const std::string& device);

  // What a new configuration of the device is compared with: the newest
  // intact pair (its configuration file exists and hashes to the SHA-1 its
  // metadata records), found newest first, and the newer pairs passed over
  // on the way (stamp, defect), newest first.
  struct Basis {
    const Entry* intact = nullptr;
    std::vector<std::pair<std::string, std::string>> defective;
  };
  Basis basis(const std::string& adom, const std::string& device);

  // Records a pair just written (replacing an entry of the same stamp); it
  // counts as intact.
  void add(const std::string& adom, const std::string& device, Entry entry);

  // Keeps the pair of `ownStamp` (written by this run) and the `keep` - 1
  // next intact pairs of the device, ranked by Downloaded time with pairs
  // dated after `ownStamp`'s below every other, and deletes both files of
  // each other intact pair, each by the tool's own name. Pairs that are not
  // intact (configuration missing or not matching, metadata unreadable) are
  // never deleted and are named in one WARNING; pairs dated after the run's
  // own in another (clock skew). Files of other devices are never deleted.
  void prune(const std::string& adom, const std::string& device, std::size_t keep,
             const std::string& ownStamp);

  // The run is done with the device: what is known of its pairs goes to the
  // new index and is no longer held.
  void release(const std::string& adom, const std::string& device);
  // Writes the folder's index (whole, or not at all) once the folder holds
  // kIndexMinPairs pairs or has an index already, and its names when every
  // change to them during the run is known.
  void saveIndex();

  // Whether the folder's names came from the listing an earlier run left,
  // the folder not read.
  bool namesListed() const { return listed_; }
  // How many metadata files this history has read so far.
  std::size_t filesRead() const { return filesRead_; }
  // How many configuration files it has hashed so far.
  std::size_t filesHashed() const { return filesHashed_; }
  // Files last changed at or after `moment` are verified but never recorded
  // as such: a change in the same clock tick would not show (default: the
  // scan's time less a second).
  void recordChangesBefore(struct timespec moment) { settledBefore_ = moment; }

  // A name's time (orvlib::stampTime: year 1969 to 2068) in four bytes, in
  // the same order: a year's names of a large fleet are held all run long.
  static std::uint32_t packTime(std::uint64_t time);
  static std::uint64_t unpackTime(std::uint32_t packed);

  // Fewer pairs are verified by reading them each time, without an index.
  static constexpr std::size_t kIndexMinPairs = 128;

 private:
  // What reading one metadata file gave.
  struct Reading {
    bool valid = false;       // false: unreadable, not metadata, or misnamed
    bool unreadable = false;  // not metadata at all: whose it is cannot be told
    std::string adom;
    std::string device;
    Entry entry;
    // After a check of the configuration file: empty when intact, else why not.
    std::optional<std::string> defect;
    // Stat digests (0: unknown): of the metadata file as read, of the
    // configuration file as found intact, and the one the index recorded.
    std::uint64_t metaStat = 0;
    std::uint64_t confStat = 0;
    std::uint64_t indexedConf = 0;
    bool fromIndex = false;
    bool belongsTo(const std::string& a, const std::string& d) const {
      return valid && adom == a && device == d;
    }
  };
  // The metadata files of one stem. Two devices can share a stem ("a-b" +
  // "c" and "a" + "b-c"): each file's content says whose it is.
  struct Group {
    std::vector<std::uint32_t> times;  // packTime()s, newest first once `sorted`
    // A group the run is not using holds its times packed tighter (see
    // freeze): a year's names of a large fleet are held all run long.
    std::string frozen;
    // What the run holds of the device while judging and reporting it, made
    // when first asked for and given back once the device is released: the
    // fleet's other groups hold none of it.
    struct Work {
      std::map<std::uint64_t, Reading> readings;  // the files read, by name time
      BackupIndex::Stored indexed;
      // Once `indexed` is given back (`parked`) on a night whose changes go
      // to the journal: its times the journal's entry drops (files gone,
      // pairs not intact), found then.
      std::vector<std::uint64_t> gone;
      // Names that came (true) or went while the run was using the group:
      // taken in once it is done with the device, so that the run judges it
      // on the names it found, as it always did.
      std::vector<std::pair<std::uint32_t, bool>> later;
    };
    std::unique_ptr<Work> work;
    bool sorted = false;
    bool used = false;  // judged or reported by the run (until `released`)
    bool isFrozen = false;
    bool indexRead = false;
    bool released = false;
    bool parked = false;

    Work& busy() {
      if (!work) work = std::make_unique<Work>();
      return *work;
    }
    std::map<std::uint64_t, Reading>& readings() { return busy().readings; }
    BackupIndex::Stored& indexed() { return busy().indexed; }
    std::vector<std::uint64_t>& gone() { return busy().gone; }
    std::vector<std::pair<std::uint32_t, bool>>& later() { return busy().later; }
    bool hasReadings() const { return work && !work->readings.empty(); }
  };
  struct StemHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view stem) const {
      return std::hash<std::string_view>{}(stem);
    }
  };

  Group* sortedGroup(const std::string& stem);
  // Gives back what the index held of the group once the device is judged:
  // its report may wait for a few hundred files to be flushed first, and a
  // year's section is tens of KB. Read again when the report needs it.
  void park(Group& group);
  // What the index holds of the group, read when first asked for.
  const BackupIndex::Stored& stored(const std::string& stem, Group& group);
  // `metaNow` and `confNow`: the file's stat digest when already looked at.
  Reading& reading(const std::string& stem, Group& group, std::uint64_t time,
                   std::optional<std::uint64_t> metaNow = std::nullopt);
  const std::string& defectOf(const std::string& adom, const std::string& device, Reading& found,
                              std::optional<std::uint64_t> confNow = std::nullopt);
  // The stat digests (metadata, configuration) of the recorded pairs of
  // `group` not yet read, but `skip`'s, newest first, looked at together.
  struct Looked {
    std::uint64_t time;
    std::uint64_t meta = 0;
    std::uint64_t conf = 0;
  };
  std::vector<Looked> lookAtRecorded(const std::string& stem, Group& group,
                                     std::optional<std::uint64_t> skip);
  // newest() among the pairs whose time `skip` does not name.
  const Entry* newestExcept(const std::string& adom, const std::string& device,
                            const std::function<bool(std::uint64_t)>& skip,
                            std::uint64_t* time = nullptr);
  std::string pathOf(const std::string& name) const;
  // A file's stat digest when it is old enough to be recorded, else 0.
  std::uint64_t settledDigest(const struct stat& info) const;
  void emit(const std::string& stem, Group& group);
  void emitChanges(const std::string& stem, Group& group);
  // What the index records of a pair found intact, or nothing.
  static std::optional<BackupIndex::Record> recordOf(std::uint64_t time, const Reading& found);
  // The folder's names: taken from the listing an earlier run left (true),
  // told of a change, and saved for the next run.
  bool loadListing(const FolderStamp& now);
  void noteChange(std::string_view name, bool present);
  static void applyChange(Group& group, std::uint32_t packed, bool present);
  static void freeze(Group& group);
  static void thaw(Group& group);
  // The times of a group, frozen or not, newest first.
  static std::vector<std::uint32_t> timesOf(const Group& group);
  void takeInLater(Group& group);
  void drainWatch();
  void saveListing();
  util::Result<std::string> hashFile(const std::string& path, std::uint64_t* stat);

  std::string folder_ = ".";
  std::unordered_map<std::string, Group, StemHash, std::equal_to<>> groups_;
  std::size_t filesRead_ = 0;
  std::size_t filesHashed_ = 0;
  std::size_t pairs_ = 0;
  struct timespec settledBefore_ {};
  BackupIndex index_;
  util::FileDescriptor folderFd_;       // for looking at files by name
  std::unique_ptr<StatLookup> lookup_;  // started when retention first needs it
  FolderWatch watch_;
  std::vector<std::string> ignored_;                // metadata names not of the tool's pattern
  std::set<std::string, std::less<>> temporaries_;  // ".tmp-" files there
  std::size_t undrained_ = 0;                       // devices released since
  std::size_t changes_ = 0;                         // seen by the watch so far
  bool listed_ = false;                             // names from the listing
  bool done_ = false;                               // the run is done with every device
};

}  // namespace orvcli
