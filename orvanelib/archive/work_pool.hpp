// A small fixed set of helper threads for many small independent jobs the
// caller waits for, such as looking at the stat data of a device's files:
// one system call each, mostly time in the kernel, that other cores can
// share. The calling thread works too, so a pool without helpers runs the
// jobs in order on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvcli {

class WorkPool {
 public:
  // Starts `helpers` threads (none: everything runs on the caller).
  explicit WorkPool(unsigned helpers);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Calls job(i) once for each i in [0, count), on the helpers and the
  // calling thread, and returns when every call has returned. Jobs must not
  // throw. One run at a time.
  void run(std::size_t count, const std::function<void(std::size_t)>& job);

  // Helpers worth starting here: one per further core this process may run
  // on, at most three.
  static unsigned helpersForThisMachine();

 private:
  void work();
  void helperLoop();

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stopping_ = false;
  std::size_t generation_ = 0;  // one per run
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t finished_ = 0;  // jobs done in this run, under mutex_
  std::size_t busy_ = 0;      // helpers inside this run, under mutex_
};

}  // namespace orvcli
