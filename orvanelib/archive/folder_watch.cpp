#include "orvanelib/archive/folder_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvcli {

namespace {

// File systems of this machine's kernel, whose entries change only through
// it: every change moves the folder's times and is told to its watches.
// (A network or user-space file system can change under another machine or
// process, its times cached for a while, and its watches see none of that.)
bool localFileSystem(int folder) {
  struct statfs info {};
  if (::fstatfs(folder, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:      // ext4 (and ext2, ext3)
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
      return true;
    default:
      return false;
  }
}

bool readBoot(std::array<char, 36>& boot) {
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  util::FileDescriptor file(fd);
  char text[40];
  ssize_t n = 0;
  do {
    n = ::read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(boot.size())) return false;
  std::memcpy(boot.data(), text, boot.size());
  return true;
}

std::int64_t nanoseconds(clockid_t clock) {
  struct timespec now {};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The real-time clock less the boot time clock, read between two readings
// of the former; none when a reading took too long to tell it closely.
bool clockOffsets(std::int64_t* low, std::int64_t* high) {
  for (int tries = 0; tries < 5; ++tries) {
    const std::int64_t before = nanoseconds(CLOCK_REALTIME);
    const std::int64_t boot = nanoseconds(CLOCK_BOOTTIME);
    const std::int64_t after = nanoseconds(CLOCK_REALTIME);
    if (after >= before && after - before <= 100'000) {
      *low = before - boot;
      *high = after - boot;
      return true;
    }
  }
  return false;
}

// A file's time later than the folder's by more than the clock offsets'
// uncertainty (what a clock set back by less than that could repeat).
constexpr std::int64_t kMargin = 1'000'000;

bool later(const struct timespec& a, std::int64_t sec, std::int64_t nsec) {
  const std::int64_t ns = nsec + kMargin;
  sec += ns / 1'000'000'000;
  nsec = ns % 1'000'000'000;
  return a.tv_sec != sec ? a.tv_sec > sec : a.tv_nsec > nsec;
}

}  // namespace

std::optional<FolderStamp> FolderStamp::of(int folder) {
  struct stat info {};
  if (!localFileSystem(folder) || ::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  FolderStamp stamp;
  if (!readBoot(stamp.boot)) return std::nullopt;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.links = info.st_nlink;
  stamp.mtimeSec = info.st_mtim.tv_sec;
  stamp.mtimeNsec = info.st_mtim.tv_nsec;
  stamp.ctimeSec = info.st_ctim.tv_sec;
  stamp.ctimeNsec = info.st_ctim.tv_nsec;
  if (!clockOffsets(&stamp.clockLow, &stamp.clockHigh)) return std::nullopt;
  return stamp;
}

bool FolderStamp::sameFolderAs(const FolderStamp& earlier) const {
  // After a reboot, or with the clock set back since (even once and
  // forward again), a time the folder shows could have been given twice.
  return device == earlier.device && inode == earlier.inode && size == earlier.size &&
         links == earlier.links && mtimeSec == earlier.mtimeSec && mtimeNsec == earlier.mtimeNsec &&
         ctimeSec == earlier.ctimeSec && ctimeNsec == earlier.ctimeNsec && boot == earlier.boot &&
         clockHigh >= earlier.clockLow;
}

bool FolderStamp::settledBy(int file) const {
  struct stat info {};
  if (::fstat(file, &info) != 0 || info.st_dev != device) return false;
  // The file system's clock gave the file a time after both of the
  // folder's: a later change to the folder gets one at least as late.
  return later(info.st_mtim, mtimeSec, mtimeNsec) && later(info.st_mtim, ctimeSec, ctimeNsec);
}

FolderWatch FolderWatch::start(int folder) {
  FolderWatch watch;
  watch.fd_ = util::FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watch.fd_.get() < 0) return watch;
  // The folder open, not whatever its path names by now.
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  if (::inotify_add_watch(watch.fd_.get(), self.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    watch.fd_ = util::FileDescriptor();
  }
  return watch;
}

std::size_t FolderWatch::drain(const std::function<void(std::string_view, bool)>& seen) {
  if (fd_.get() < 0) return 0;
  std::size_t count = 0;
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) lost_ = true;
      return count;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      ++count;
      if ((event->mask &
           (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        lost_ = true;
        continue;
      }
      if (event->len == 0) continue;
      seen(std::string_view(event->name, ::strnlen(event->name, event->len)),
           (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0);
    }
  }
}

std::size_t FolderWatch::settle(int folder,
                                const std::function<void(std::string_view, bool)>& seen) {
  // A change to a folder's entries holds the folder's lock from before it
  // moves the folder's times until its event is queued, and looking up a
  // name the kernel has never seen in the folder takes that lock: once the
  // look-up is back, every change the folder's times show is queued.
  static unsigned counter = 0;
  const std::string name = ".zuvedur-settle-" + std::to_string(::getpid()) + "-" +
                           std::to_string(nanoseconds(CLOCK_MONOTONIC)) + "-" +
                           std::to_string(++counter);
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    lost_ = true;
  }
  return drain(seen);
}

}  // namespace orvcli
