// Interrupt requests (SIGINT, SIGTERM, SIGHUP). The first signal only sets a
// flag: the run stops at its next step, releases what it holds and logs out.
// A second signal ends the process at once. Requests made while a
// CleanupScope is alive are part of that release and are not aborted.
#pragma once

#include <signal.h>

namespace util {

// Installs the handlers; the first signal is remembered, a second one ends
// the process with 128 + its number.
void installInterruptHandlers();

bool interruptRequested();
// The number of the signal that asked to stop, 0 when none did.
int interruptSignal();
// "SIGINT", "SIGTERM", "SIGHUP" (or "signal N").
const char* interruptSignalName();
// The status a run ends with after an interrupt: 128 + the signal number.
int interruptStatus();

// Records a stop request as the handler does for `signal` (async-signal-safe).
void requestInterrupt(int signal);
// Forgets an earlier request; for tests that run several times in one process.
void resetInterrupt();

// While one is alive, work in flight is clean-up (unlock, logout) that must
// complete even though an interrupt was requested.
class CleanupScope {
 public:
  CleanupScope();
  ~CleanupScope();
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;

  static bool active();
};

// True when an interrupt was requested and no clean-up is running: the point
// where a transfer or a loop should give up.
inline bool shouldStopForInterrupt() { return interruptRequested() && !CleanupScope::active(); }

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread while alive: a
// thread started meanwhile inherits the mask, so the stop signals stay with
// the threads that watch for them.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace util
