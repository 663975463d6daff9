// The process-wide "stop now" request. A signal handler sets it; long work
// (a transfer, a driver's loop) checks it and stops at the next safe point.
// Requests that clean up after an interrupt (unlocking a workspace, logging
// out) run under a CleanupScope so that they are not aborted for it.
#pragma once

#include <atomic>

namespace util {

namespace detail {
inline std::atomic<int> interruptSignal{0};
inline std::atomic<int> cleanupDepth{0};
}  // namespace detail

// Async-signal-safe: only stores the signal number.
inline void requestInterrupt(int signalNumber) noexcept {
  detail::interruptSignal.store(signalNumber == 0 ? -1 : signalNumber);
}
inline bool interruptRequested() noexcept { return detail::interruptSignal.load() != 0; }
// The signal that asked for the stop; 0 when none did.
inline int interruptSignal() noexcept {
  const int value = detail::interruptSignal.load();
  return value < 0 ? 0 : value;
}
inline void clearInterrupt() noexcept { detail::interruptSignal.store(0); }

// While one is alive, an interrupt does not abort requests.
class CleanupScope {
 public:
  CleanupScope() noexcept { detail::cleanupDepth.fetch_add(1); }
  ~CleanupScope() { detail::cleanupDepth.fetch_sub(1); }
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;
};
inline bool cleanupInProgress() noexcept { return detail::cleanupDepth.load() > 0; }

// What a transfer asks before going on.
inline bool stopRequested() noexcept { return interruptRequested() && !cleanupInProgress(); }

}  // namespace util
