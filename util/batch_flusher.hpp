// A thread of its own that makes batches of files durable (DurableBatch's
// commit), so that the caller can receive and write the next files while
// the disk flushes the last ones. One batch at a time; its results are
// taken by the caller, which alone reports what became of the files.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/error.hpp"
#include "util/file.hpp"

namespace util {

class BatchFlusher {
 public:
  BatchFlusher() = default;
  // Waits for the batch being committed; one handed over and not yet begun
  // is dropped (its files removed, none renamed).
  ~BatchFlusher();
  BatchFlusher(const BatchFlusher&) = delete;
  BatchFlusher& operator=(const BatchFlusher&) = delete;

  // Hands `batch` over to be committed; the batch handed over before must
  // have been taken.
  void start(DurableBatch batch);
  // A batch was handed over and its results are not yet taken.
  bool busy() const { return busy_; }
  // Its commit is over: take() returns at once.
  bool done() const;
  // Waits for the commit of the batch handed over and returns its results
  // (DurableBatch::commit's, by file number).
  std::vector<Result<void>> take();

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<DurableBatch> job_;                   // handed over, not begun
  std::optional<std::vector<Result<void>>> results_;  // of the last commit
  bool stop_ = false;
  bool busy_ = false;  // only the caller's thread reads and writes it
  std::thread thread_;
};

}  // namespace util
