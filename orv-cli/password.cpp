#include "orv-cli/password.hpp"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "util/file.hpp"
#include "util/gofmt.hpp"
#include "util/interrupt.hpp"

namespace orvcli {

namespace {

// A password is a line; a file far larger than one is not a password file.
constexpr std::size_t kMaxPasswordFileBytes = 64 * 1024;

// Signals after which the terminal must not be left without echo.
constexpr std::array kRestoreOn = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// State shared with the signal handler; only async-signal-safe calls use it.
struct termios savedTerminal;
volatile sig_atomic_t terminalSaved = 0;
struct sigaction previousActions[kRestoreOn.size()];

void restoreTerminal() {
  if (terminalSaved) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    terminalSaved = 0;
  }
}

void restoreAndReraise(int signal) {
  restoreTerminal();
  for (std::size_t i = 0; i < kRestoreOn.size(); ++i) {
    if (kRestoreOn[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
  }
  ::raise(signal);
}

// Echo off for the lifetime of the object; the signal handlers make sure the
// terminal gets its settings back even if the process is stopped by a signal.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = restoreAndReraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kRestoreOn.size(); ++i) {
      ::sigaction(kRestoreOn[i], &action, &previousActions[i]);
    }
    terminalSaved = 1;
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Line editing and Ctrl-C keep working; Return ends the line.
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    restoreTerminal();
    for (std::size_t i = 0; i < kRestoreOn.size(); ++i) {
      ::sigaction(kRestoreOn[i], &previousActions[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
};

// One byte at a time, so that nothing after the line is taken from the input.
util::Result<std::string> readLine() {
  std::string line;
  while (true) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      // A stop signal ends the wait; other interruptions do not.
      if (errno == EINTR && util::interruptRequested()) return util::fail("interrupted");
      if (errno == EINTR) continue;
      return util::fail(std::strerror(errno));
    }
    if (n == 0) {
      if (line.empty()) return util::fail("EOF");
      return line;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

util::Result<std::string> readPassword() {
  if (::isatty(STDIN_FILENO)) {
    EchoOff quiet;
    return readLine();
  }
  return readLine();
}

util::Result<std::string> readPasswordFile(const std::string& path) {
  // Opened so that a FIFO or a device is refused at once, not waited on; the
  // checks apply to what was opened, not to what the name meant before.
  auto opened = util::openRegularFile(path);
  if (!opened) {
    if (opened.error().text == "not a regular file") {
      return util::errorf("password file %s is not a regular file", path);
    }
    return util::errorf("password file %s: %s", path, opened.error());
  }
  const struct stat& info = opened->info;
  // As ssh treats a private key: a secret others can read, replace or own
  // is not kept.
  if (auto owned = util::checkOwner("password file", path, info, ::geteuid()); !owned) {
    return std::unexpected(owned.error());
  }
  if ((info.st_mode & 066) != 0) {
    return util::errorf(
        "password file %s is readable or writable by group or others (mode %04o); "
        "run: chmod 600 %s",
        path, static_cast<unsigned>(info.st_mode & 07777), path);
  }
  auto content = util::readAll(opened->file, kMaxPasswordFileBytes);
  if (!content) return util::errorf("password file %s: %s", path, content.error());
  std::string line = content->substr(0, content->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return util::errorf("password file %s has no password on its first line", path);
  return line;
}

}  // namespace orvcli
