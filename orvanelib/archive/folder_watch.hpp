// What tells a run that the output folder's names are those an earlier run
// left: the folder's own stat data, and the changes to its entries seen
// while the run works in it.
//
// A folder's modification and change times move with every entry added,
// removed or renamed, by anyone; a run's own changes move them too, so a
// run watches the folder (inotify) from before it first looks at it to its
// end, and knows every name that came or went meanwhile, its own and any
// other process's. A run that ends knowing them all can leave the folder's
// stat data with its names for the next run, which then need not read a
// folder of hundreds of thousands of entries.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "util/file.hpp"

namespace orvcli {

// The folder's stat data, and the clock's, when they were taken.
struct FolderStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;
  std::int64_t ctimeSec = 0;
  std::int64_t ctimeNsec = 0;
  // The boot the stamp was taken in, and its real-time clock less its boot
  // time clock (ns; at least and at most, as the clocks are read one after
  // the other): tell a reboot or a clock set back between two runs.
  std::array<char, 36> boot{};
  std::int64_t clockLow = 0;
  std::int64_t clockHigh = 0;

  // The stamp of the folder open as `folder` now; none on a file system
  // whose entries may change without its times or its watch telling this
  // machine (network and user-space file systems), or when it cannot be told.
  static std::optional<FolderStamp> of(int folder);
  // The folder is as it was when `earlier` was taken, and the clocks have
  // not gone back since: names known then are the folder's names now.
  bool sameFolderAs(const FolderStamp& earlier) const;
  // A file written after this stamp was taken (open as `file`, on the same
  // file system) carries a later time than any the folder shows in it, by
  // a margin: a change to the folder after that write cannot go unseen by
  // its times.
  bool settledBy(int file) const;
};

class FolderWatch {
 public:
  FolderWatch() = default;
  // Starts watching the folder open as `folder` for entries added, removed
  // or renamed; not watching when the system refuses (then nothing is known).
  static FolderWatch start(int folder);

  // Every change since start() has been seen (none lost to an overflow, the
  // folder neither removed nor moved).
  bool knowsAll() const { return fd_.get() >= 0 && !lost_; }
  // Hands each entry change since the last call to `seen`: its name, and
  // whether it now exists under that name. Returns how many there were.
  std::size_t drain(const std::function<void(std::string_view, bool)>& seen);
  // Waits until every change already made to the folder open as `folder`
  // has been queued (see the .cpp), then drain().
  std::size_t settle(int folder, const std::function<void(std::string_view, bool)>& seen);

 private:
  util::FileDescriptor fd_;
  bool lost_ = false;
};

}  // namespace orvcli
