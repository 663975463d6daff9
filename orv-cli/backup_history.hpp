// The backups already in the output folder, for telling what changed since
// the last backup of a device and for keeping only its newest pairs.
//
// One directory scan per run looks at names only: metadata files named as the
// tool names them ("<adom>-<device>-<MMDDYYhhmmss>.xml") are grouped by their
// "<adom>-<device>" stem, each with the time its stamp gives (the two-digit
// year read as 1969-2068, so that stamps sort across years). A file's content
// is read only when its device's history is asked for, newest name first,
// and at most once per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvcli {

// The time a backup file name's stamp gives, as the decimal number
// YYYYMMDDhhmmss (sortable), or nullopt when the twelve characters are not a
// stamp the tool could have written ("MMDDYYhhmmss" of a real date).
std::optional<std::uint64_t> stampTime(std::string_view stamp);

// The stamp of the file names back from stampTime's number.
std::string stampText(std::uint64_t time);

class BackupHistory {
 public:
  struct Entry {
    std::string stamp;
    long long downloaded = 0;
    std::string sha1;
  };

  // Scans `folder` (the working directory when "."). Metadata files whose
  // name is not of the tool's pattern are passed over with a DEBUG line.
  static BackupHistory scanDirectory(const std::string& folder);
  static BackupHistory scanWorkingDirectory() { return scanDirectory("."); }

  // The newest earlier backup of the device by its Downloaded time (then by
  // its name's time), or nullptr. Files are read newest name first until the
  // remaining names are too old to hold a newer Downloaded time. Files that
  // cannot be read, are not metadata, or whose name does not match their
  // content are passed over with a DEBUG line.
  const Entry* newest(const std::string& adom, const std::string& device);

  // Records a pair just written (replacing an entry of the same stamp).
  void add(const std::string& adom, const std::string& device, Entry entry);

  // Keeps the `keep` newest pairs of the device (by Downloaded time) and
  // deletes both files of each other pair, each by the tool's own name.
  // Files of other devices and unreadable metadata are never deleted.
  void prune(const std::string& adom, const std::string& device, std::size_t keep);

  // How many metadata files this history has read so far.
  std::size_t filesRead() const { return filesRead_; }

 private:
  // What reading one metadata file gave.
  struct Reading {
    bool valid = false;  // false: unreadable, not metadata, or misnamed
    std::string adom;
    std::string device;
    Entry entry;
    bool belongsTo(const std::string& a, const std::string& d) const {
      return valid && adom == a && device == d;
    }
  };
  // The metadata files of one "<adom>-<device>" stem. Two devices can share
  // a stem ("a-b" + "c" and "a" + "b-c"): each file's content says whose it is.
  struct Group {
    std::vector<std::uint64_t> times;  // newest first once `sorted`
    bool sorted = false;
    std::map<std::uint64_t, Reading> readings;  // the files read, by name time
  };
  struct StemHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view stem) const {
      return std::hash<std::string_view>{}(stem);
    }
  };

  Group* sortedGroup(const std::string& stem);
  const Reading& reading(const std::string& stem, Group& group, std::uint64_t time);
  std::string pathOf(const std::string& name) const;

  std::string folder_ = ".";
  std::unordered_map<std::string, Group, StemHash, std::equal_to<>> groups_;
  std::size_t filesRead_ = 0;
};

}  // namespace orvcli
