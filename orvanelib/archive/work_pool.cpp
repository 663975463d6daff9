#include "orvanelib/archive/work_pool.hpp"

#include <sched.h>

#include <algorithm>

namespace orvcli {

namespace {

// Jobs taken at a time: few enough to share the work out, enough that the
// shared counter is not touched per job.
constexpr std::size_t kChunk = 16;

}  // namespace

WorkPool::WorkPool(unsigned helpers) {
  helpers_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) helpers_.emplace_back([this] { helperLoop(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

unsigned WorkPool::helpersForThisMachine() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return static_cast<unsigned>(std::clamp(count - 1, 0, 3));
}

// Takes chunks of the current run's jobs until none is left.
void WorkPool::work() {
  std::size_t done = 0;
  for (;;) {
    const std::size_t first = next_.fetch_add(kChunk, std::memory_order_relaxed);
    if (first >= count_) break;
    const std::size_t last = std::min(first + kChunk, count_);
    for (std::size_t i = first; i < last; ++i) (*job_)(i);
    done += last - first;
  }
  std::lock_guard lock(mutex_);
  finished_ += done;
  if (finished_ == count_) done_.notify_all();
}

void WorkPool::helperLoop() {
  std::size_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    ++busy_;
    lock.unlock();
    work();
    lock.lock();
    --busy_;
    done_.notify_all();
  }
}

void WorkPool::run(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  {
    // A helper still in the last run (it woke after that run's jobs were
    // all done) reads what is set here: it leaves first.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    job_ = &job;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    finished_ = 0;
    ++generation_;
  }
  if (!helpers_.empty()) wake_.notify_all();
  work();
  // Every job taken has returned; a helper that wakes later finds none left.
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return finished_ == count_; });
}

}  // namespace orvcli
