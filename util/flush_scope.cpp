#include "util/flush_scope.hpp"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "util/interrupt.hpp"

namespace util {

namespace {

// The mount's file system type, from the mount table's line for `device`.
std::optional<std::string> mountType(const std::string& numbers, const std::string& root) {
  std::ifstream mounts(root + "/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device;
    if (!(fields >> id >> parent >> device) || device != numbers) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    return type;
  }
  return std::nullopt;
}

// The kernel's name of the block device (what /sys/fs/ext4 and
// /proc/fs/jbd2 name it by): the last part of its /sys/dev/block link.
std::optional<std::string> blockName(const std::string& numbers, const std::string& root) {
  const std::string link = root + "/sys/dev/block/" + numbers;
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  std::string_view path(target, static_cast<std::size_t>(n));
  const auto slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

// Whether the ext4 on the block device `name` has its journal. The sysfs
// attribute says "<none>" without one; where it is missing (older kernels)
// a journal has its entry "<name>-<inode>" under /proc/fs/jbd2. Unknown
// counts as none.
bool ext4Journalled(const std::string& name, const std::string& root) {
  std::ifstream task(root + "/sys/fs/ext4/" + name + "/journal_task");
  std::string shown;
  if (task && std::getline(task, shown)) return !shown.empty() && shown != "<none>";
  DIR* journals = ::opendir((root + "/proc/fs/jbd2").c_str());
  if (journals == nullptr) return false;
  bool found = false;
  const std::string prefix = name + "-";
  while (const dirent* entry = ::readdir(journals)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) found = true;
  }
  ::closedir(journals);
  return found;
}

}  // namespace

bool oneFlushCoversAll(dev_t device, const std::string& root) {
  const std::string numbers = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  const auto type = mountType(numbers, root);
  if (!type) return false;
  if (*type == "xfs") return true;
  if (*type != "ext4") return false;
  const auto name = blockName(numbers, root);
  return name && ext4Journalled(*name, root);
}

}  // namespace util

namespace util {

namespace {

// Helpers kept by the thread that flushes (the batch flusher's), for every
// batch it flushes: a run of a thousand batches would otherwise start and
// join three thousand threads. They end with that thread.
class FlushHelpers {
 public:
  explicit FlushHelpers(std::size_t count) {
    const StopSignalsBlocked blocked;
    for (std::size_t t = 0; t < count; ++t) threads_.emplace_back([this] { serve(); });
  }
  ~FlushHelpers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  FlushHelpers(const FlushHelpers&) = delete;
  FlushHelpers& operator=(const FlushHelpers&) = delete;

  // Runs `work` on `count` helpers beside the caller's own call of it, and
  // returns once none runs it any more: `work` takes its items from a
  // shared counter, so a helper that comes late finds nothing left.
  void run(std::size_t count, const std::function<void()>& work) {
    {
      std::lock_guard lock(mutex_);
      work_ = &work;
      wanted_ = std::min(count, threads_.size());
    }
    wake_.notify_all();
    // Also when the caller's part throws: `work` lives in its frame.
    struct Settle {
      FlushHelpers& helpers;
      ~Settle() { helpers.settle(); }
    } settle{*this};
    work();
  }

 private:
  // No helper joins the current work any more, and none runs it.
  void settle() {
    std::unique_lock lock(mutex_);
    wanted_ = 0;
    idle_.wait(lock, [&] { return busy_ == 0; });
    work_ = nullptr;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || wanted_ > 0; });
      if (stop_) return;
      --wanted_;
      ++busy_;
      const std::function<void()>& work = *work_;
      lock.unlock();
      work();
      lock.lock();
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  const std::function<void()>* work_ = nullptr;
  std::size_t wanted_ = 0;  // helpers still to join the current work
  std::size_t busy_ = 0;    // helpers running it
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

void flushAtOnce(std::size_t count, const std::function<void(std::size_t)>& flush) {
  // A thread for every eight files, sixteen at most (this one among them):
  // the more waits overlap, the less a busy disk holds the batch back.
  constexpr std::size_t kPerThread = 8;
  constexpr std::size_t kThreads = 16;
  const std::size_t threads = std::clamp<std::size_t>(count / kPerThread, 1, kThreads);
  std::atomic<std::size_t> next{0};
  const std::function<void()> work = [&] {
    for (std::size_t i = next++; i < count; i = next++) flush(i);
  };
  if (threads == 1) return work();
  thread_local std::optional<FlushHelpers> helpers;
  if (!helpers) helpers.emplace(kThreads - 1);
  helpers->run(threads - 1, work);
}

}  // namespace util
