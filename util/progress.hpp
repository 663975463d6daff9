// A progress line for long work watched on a terminal: one line on standard
// error, redrawn in place ("3/10 devices, 1.5 KiB saved, 0:12 elapsed, 0:28
// left"), taken away before each log line and at the end. It only appears
// when standard error is a terminal and the logger shows INFO lines on it, so
// a pipe, a file or a captured output never receives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "log.hpp"

namespace util {

using ProgressClock = std::chrono::steady_clock;

// What the line is drawn on. standardErrorTerminal() is the real one; tests
// inject their own.
struct ProgressTerminal {
  bool interactive = false;   // a person watches it: the line is wanted
  bool outputShared = false;  // standard output appears on the same screen
  int signalFd = -1;          // erased from the interrupt handler when >= 0
  std::function<void(std::string_view bytes)> write;
  std::function<std::size_t()> columns;  // the width now
  std::function<ProgressClock::time_point()> now;
};

// Standard error: interactive when it is a terminal; the width from the
// terminal (80 when it does not say).
ProgressTerminal standardErrorTerminal();

// "0 B", "512 B", "1.5 KiB", "35.2 MiB", "1.2 GiB".
std::string byteSizeText(std::uint64_t bytes);
// "0:05", "12:34", "1:02:05".
std::string durationText(std::chrono::seconds duration);

struct ProgressState {
  std::size_t done = 0;
  std::size_t total = 0;
  std::optional<std::uint64_t> bytes;  // shown as "saved" when known
  ProgressClock::duration elapsed{};
};

// The text of the line for `columns` terminal columns: at most columns - 1
// characters, so that the cursor never reaches the last column (where some
// terminals wrap). The time left is estimated from the pace so far and shown
// once something is done.
std::string progressText(std::string_view unit, const ProgressState& state, std::size_t columns);

class ProgressLine {
 public:
  // On standard error, when `wanted`, `total` > 0, `logger` shows INFO and
  // writes its lines to standard error, and standard error is a terminal;
  // otherwise every call does nothing.
  ProgressLine(Logger& logger, std::string unit, std::size_t total, bool wanted = true);
  // On `terminal`, when it is interactive, `total` > 0 and `logger` shows INFO.
  ProgressLine(Logger& logger, std::string unit, std::size_t total, ProgressTerminal terminal);
  // Takes the line away (finish).
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool active() const { return active_; }

  // Records the counts and redraws the line: at once when it is not on the
  // screen, otherwise at most every kRedrawInterval.
  void update(std::size_t done, std::optional<std::uint64_t> bytes = std::nullopt);
  // Takes the line away; the next update draws it again.
  void clear();
  // Takes the line away when standard output shares the screen, before the
  // program writes its own output there.
  void makeRoomForOutput();
  // Takes the line away for good: later calls do nothing.
  void finish();

  static constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

 private:
  void draw();
  void noteWidth(std::size_t width);

  Logger& logger_;
  std::string unit_;
  ProgressTerminal terminal_;
  bool active_ = false;
  ProgressState state_;
  ProgressClock::time_point started_{};
  ProgressClock::time_point lastDraw_{};
  std::size_t visibleWidth_ = 0;  // characters of the line now on the screen
};

// Erases a progress line left on a terminal; only async-signal-safe calls,
// for the interrupt handler that ends the process at once.
void eraseProgressLineForSignal();

}  // namespace util
