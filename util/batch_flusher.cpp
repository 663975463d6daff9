/*
 * Passes one batch at a time between the caller's thread and a worker through two optional slots:
 * start() fills job_, run() empties it, commits and fills results_, and take() empties that. One
 * mutex and one condition variable guard both slots and the stop flag.
 */
#include "util/batch_flusher.hpp"

#include <utility>

#include "util/interrupt.hpp"

namespace util {

BatchFlusher::~BatchFlusher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BatchFlusher::start(DurableBatch batch) {
  {
    std::lock_guard lock(mutex_);
    job_.emplace(std::move(batch));
    results_.reset();
  }
  busy_ = true;
  // Started with the first batch: a run that writes nothing has no thread.
  // The stop signals stay with the threads that watch for them.
  if (!thread_.joinable()) {
    const StopSignalsBlocked blocked;
    thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

bool BatchFlusher::done() const {
  std::lock_guard lock(mutex_);
  return results_.has_value();
}

std::vector<Result<void>> BatchFlusher::take() {
  if (!busy_) return {};
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return results_.has_value(); });
  std::vector<Result<void>> results = std::move(*results_);
  results_.reset();
  busy_ = false;
  return results;
}

void BatchFlusher::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stop_ || job_.has_value(); });
    if (stop_) return;
    DurableBatch batch = std::move(*job_);
    job_.reset();
    // Unlocked during the commit, so that done() and the destructor can take the lock while the
    // disk works.
    lock.unlock();
    std::vector<Result<void>> results = batch.commit();
    lock.lock();
    results_.emplace(std::move(results));
    changed_.notify_all();
  }
}

}  // namespace util
