// Raised once when the server begins to stop, so that every wait a handler
// makes on purpose (delays, drips, hung connections) ends at once instead of
// holding the server's shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sim {

class StopSignal {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    wake_.notify_all();
  }

  bool raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

  // Waits `duration`; false when the server started stopping first.
  bool sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool raised_ = false;
};

}  // namespace sim
