#include "progress.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>

namespace util {

namespace {

constexpr std::size_t kFallbackColumns = 80;

// The line on the screen as the interrupt handler sees it: where it is and
// how wide, so that a second signal, which ends the process at once, does
// not leave half a line behind.
volatile std::sig_atomic_t signalFd = -1;
volatile std::sig_atomic_t signalWidth = 0;

// A short write to a terminal is retried; a failing one is given up, since
// the line is only a courtesy.
void writeAll(int fd, std::string_view bytes) {
  for (int attempts = 0; !bytes.empty() && attempts < 64; ++attempts) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

std::size_t terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kFallbackColumns;
}

// "\r", `width` spaces, "\r": the line is blank and the cursor at its start.
std::string blankLine(std::size_t width) {
  std::string out = "\r";
  out.append(width, ' ');
  out += '\r';
  return out;
}

}  // namespace

ProgressTerminal standardErrorTerminal() {
  ProgressTerminal terminal;
  terminal.interactive = ::isatty(STDERR_FILENO) == 1;
  terminal.outputShared = ::isatty(STDOUT_FILENO) == 1;
  terminal.signalFd = STDERR_FILENO;
  terminal.write = [](std::string_view bytes) { writeAll(STDERR_FILENO, bytes); };
  terminal.columns = [] { return terminalColumns(STDERR_FILENO); };
  terminal.now = [] { return ProgressClock::now(); };
  return terminal;
}

std::string byteSizeText(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::array kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Moves up while one decimal would print 1024.0.
  while (value >= 1023.95 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string durationText(std::chrono::seconds duration) {
  const long long total = std::max<long long>(0, duration.count());
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long seconds = total % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
  return fmt::format("{}:{:02}", minutes, seconds);
}

std::string progressText(std::string_view unit, const ProgressState& state, std::size_t columns) {
  if (columns < 2) return "";
  const double elapsed = std::chrono::duration<double>(state.elapsed).count();
  std::string text = fmt::format("{}/{} {}", state.done, state.total, unit);
  if (state.bytes) text += fmt::format(", {} saved", byteSizeText(*state.bytes));
  text += fmt::format(", {} elapsed", durationText(std::chrono::seconds(std::llround(elapsed))));
  if (state.done > 0) {
    // The pace so far, applied to what is left.
    const std::size_t rest = state.total > state.done ? state.total - state.done : 0;
    const double left = elapsed * static_cast<double>(rest) / static_cast<double>(state.done);
    text += fmt::format(", {} left", durationText(std::chrono::seconds(std::llround(left))));
  }
  if (text.size() > columns - 1) text.resize(columns - 1);
  return text;
}

ProgressLine::ProgressLine(Logger& logger, std::string unit, std::size_t total, bool wanted)
    : ProgressLine(logger, std::move(unit), wanted && logger.writesToStandardError() ? total : 0,
                   standardErrorTerminal()) {}

ProgressLine::ProgressLine(Logger& logger, std::string unit, std::size_t total,
                           ProgressTerminal terminal)
    : logger_(logger), unit_(std::move(unit)), terminal_(std::move(terminal)) {
  active_ = terminal_.interactive && total > 0 && logger_.enabled(Level::Info);
  if (!active_) return;
  state_.total = total;
  started_ = terminal_.now();
  logger_.setBeforeLine([this] { clear(); });
  draw();
}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::finish() {
  if (!active_) return;
  logger_.setBeforeLine({});
  clear();
  active_ = false;
}

void ProgressLine::update(std::size_t done, std::optional<std::uint64_t> bytes) {
  if (!active_) return;
  state_.done = done;
  state_.bytes = bytes;
  const auto now = terminal_.now();
  if (visibleWidth_ > 0 && now - lastDraw_ < kRedrawInterval) return;
  draw();
}

void ProgressLine::clear() {
  if (!active_ || visibleWidth_ == 0) return;
  terminal_.write(blankLine(visibleWidth_));
  noteWidth(0);
}

void ProgressLine::makeRoomForOutput() {
  if (terminal_.outputShared) clear();
}

void ProgressLine::draw() {
  lastDraw_ = terminal_.now();
  state_.elapsed = lastDraw_ - started_;
  const std::string text = progressText(unit_, state_, terminal_.columns());
  if (text.empty()) {
    clear();
    return;
  }
  // A shorter text than the one on the screen blanks the old one first, so
  // that no tail of it stays and the cursor ends after the new text.
  std::string bytes = text.size() < visibleWidth_ ? blankLine(visibleWidth_) : "\r";
  bytes += text;
  // Known to the interrupt handler before it reaches the screen.
  noteWidth(std::max(visibleWidth_, text.size()));
  terminal_.write(bytes);
  noteWidth(text.size());
}

void ProgressLine::noteWidth(std::size_t width) {
  visibleWidth_ = width;
  if (terminal_.signalFd < 0) return;
  signalWidth = 0;  // never a stale width with a new descriptor
  signalFd = terminal_.signalFd;
  signalWidth = static_cast<std::sig_atomic_t>(width);
}

void eraseProgressLineForSignal() {
  const int fd = signalFd;
  std::size_t width = static_cast<std::size_t>(signalWidth);
  if (fd < 0 || width == 0) return;
  static constexpr char kSpaces[] =
      "                                                                ";
  constexpr std::size_t kChunk = sizeof kSpaces - 1;
  // Results ignored: the process is ending and has nothing better to do.
  (void)!::write(fd, "\r", 1);
  while (width > 0) {
    const std::size_t n = width < kChunk ? width : kChunk;
    (void)!::write(fd, kSpaces, n);
    width -= n;
  }
  (void)!::write(fd, "\r", 1);
}

}  // namespace util
