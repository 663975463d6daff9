#include "util/interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>

#include "progress.hpp"

namespace util {

namespace {

constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// Set by the handler, read by the lanes' threads too: a lock-free atomic is
// both async-signal-safe and free of data races.
std::atomic<int> requestedSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
int cleanupDepth = 0;

// Only async-signal-safe work here: a flag, or _exit on the second signal
// (after taking a progress line off the terminal).
void onStopSignal(int signal) {
  if (requestedSignal != 0) {
    eraseProgressLineForSignal();
    ::_exit(128 + signal);
  }
  requestedSignal = signal;
}

}  // namespace

void installInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read (the typed password) returns EINTR and
  // sees the request.
  action.sa_flags = 0;
  for (int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
}

bool interruptRequested() { return requestedSignal != 0; }

int interruptSignal() { return requestedSignal; }

const char* interruptSignalName() {
  switch (requestedSignal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      break;
  }
  thread_local char text[32];  // the lanes ask too
  std::snprintf(text, sizeof text, "signal %d", requestedSignal.load());
  return text;
}

int interruptStatus() { return 128 + requestedSignal; }

void requestInterrupt(int signal) { requestedSignal = signal; }

void resetInterrupt() { requestedSignal = 0; }

CleanupScope::CleanupScope() { ++cleanupDepth; }
CleanupScope::~CleanupScope() { --cleanupDepth; }
bool CleanupScope::active() { return cleanupDepth > 0; }

StopSignalsBlocked::StopSignalsBlocked() {
  sigset_t stops;
  ::sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&stops, signal);
  ::pthread_sigmask(SIG_BLOCK, &stops, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace util
