#include "orvanelib/archive/stat_lookup.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>

#include "orvanelib/archive/backup_index.hpp"

namespace orvcli {

namespace {

// Files taken at a time: the shared counter is not touched per file.
constexpr std::size_t kShare = 8;

}  // namespace

// One call's files, shared with the helpers that join it; they hold it
// until they leave, so it outlives the call that made it.
struct StatLookup::Task {
  int folder = -1;
  std::vector<std::string> names;
  std::vector<std::atomic<std::uint64_t>> digest;
  std::vector<std::atomic<bool>> done;
  std::atomic<std::size_t> next{0};

  Task(int dir, std::vector<std::string> files)
      : folder(dir), names(std::move(files)), digest(names.size()), done(names.size()) {}

  // Takes files not yet taken, until none is left.
  void work() {
    for (;;) {
      const std::size_t first = next.fetch_add(kShare, std::memory_order_relaxed);
      if (first >= names.size()) return;
      const std::size_t last = std::min(first + kShare, names.size());
      for (std::size_t i = first; i < last; ++i) {
        digest[i].store(statDigestOf(names[i], folder), std::memory_order_relaxed);
        done[i].store(true, std::memory_order_release);
      }
    }
  }
};

StatLookup::StatLookup(unsigned helpers) {
  helpers_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) helpers_.emplace_back([this] { helperLoop(); });
}

StatLookup::~StatLookup() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

unsigned StatLookup::helpersForThisMachine() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return static_cast<unsigned>(std::clamp(count - 1, 0, 3));
}

void StatLookup::helperLoop() {
  std::shared_ptr<Task> last;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (current_ && current_ != last); });
    if (stopping_) return;
    last = current_;
    lock.unlock();
    last->work();
    lock.lock();
  }
}

std::vector<std::uint64_t> StatLookup::digests(int folder, std::vector<std::string> names) {
  auto task = std::make_shared<Task>(folder, std::move(names));
  if (!helpers_.empty()) {
    {
      std::lock_guard lock(mutex_);
      current_ = task;
    }
    wake_.notify_all();
  }
  task->work();
  if (!helpers_.empty()) {
    std::lock_guard lock(mutex_);
    current_.reset();
  }
  std::vector<std::uint64_t> out(task->names.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = task->done[i].load(std::memory_order_acquire)
                 ? task->digest[i].load(std::memory_order_relaxed)
                 : statDigestOf(task->names[i], folder);  // a helper's, not finished yet
  }
  return out;
}

}  // namespace orvcli
