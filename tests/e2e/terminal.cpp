/*
 * Forks a child on a new pseudo-terminal, execs the program under test in it and collects its
 * output until the terminal's other side closes. Arguments and environment are built before the
 * fork, so the child only changes directory, redirects and execs. The parent then reads the echo
 * flag, reaps the child and closes the terminal, in that order. Reading and reaping are both
 * bounded, with SIGKILL as the fallback.
 */
#include "terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "harness.hpp"
#include "tests/support/process.hpp"

extern char** environ;

namespace e2e {
namespace {

using testing_support::pointers;
using testing_support::reapWithin;

std::vector<std::string> terminalEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Inherited SSL_CERT_ variables are dropped, so the test CA added below is the only such
    // setting the child sees.
    if (!std::string_view(*entry).starts_with("SSL_CERT_")) env.emplace_back(*entry);
  }
  env.push_back("SSL_CERT_FILE=" + tls().ca);
  return env;
}

// Reads until the program's side closes (EIO), within a bound.
void readUntilClosed(pid_t pid, int terminal, const TerminalOptions& options, TerminalRun& run) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    if (std::chrono::steady_clock::now() > deadline) {
      run.timedOut = true;
      ::kill(pid, SIGKILL);
      return;
    }
    if (options.whileRunning) options.whileRunning(pid, terminal, run.bytes);
    pollfd wanted{terminal, POLLIN, 0};
    // The timeout also paces the callback, which runs before each poll; without one, a second is
    // enough to recheck the deadline.
    if (::poll(&wanted, 1, options.whileRunning ? 20 : 1000) < 0 && errno != EINTR) return;
    // A timeout or EINTR leaves revents at 0. POLLHUP still goes on to read, so output left in the
    // terminal is collected.
    if ((wanted.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n > 0) {
      run.bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace

TerminalRun runOnTerminal(const std::vector<std::string>& args, const TerminalOptions& options) {
  std::vector<std::string> argv{ZUVEDUR_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = terminalEnvironment();
  auto argvPtr = pointers(argv);
  auto envPtr = pointers(env);
  const std::string dir = options.cwd.string();
  winsize size{};
  size.ws_row = 24;
  size.ws_col = options.columns;

  // The copy that dup2 makes does not carry O_CLOEXEC, so only standard output survives the exec.
  const int outFile =
      options.stdoutFile.empty() ? -1 : ::open(options.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC);
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, options.columns > 0 ? &size : nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    if (outFile >= 0) ::dup2(outFile, STDOUT_FILENO);
    ::execve(argvPtr[0], argvPtr.data(), envPtr.data());
    ::_exit(127);
  }
  if (outFile >= 0) ::close(outFile);

  TerminalRun run;
  readUntilClosed(pid, terminal, options, run);
  termios after{};
  run.echoAfter = ::tcgetattr(terminal, &after) == 0 && (after.c_lflag & ECHO);
  auto raw = reapWithin(pid, std::chrono::seconds(10));
  if (!raw) {
    run.timedOut = true;
    ::kill(pid, SIGKILL);
    raw = reapWithin(pid, std::chrono::seconds(10));
  }
  ::close(terminal);
  // If even the killed child was not reaped, waitStatus is 0 and status is -1.
  run.waitStatus = raw.value_or(0);
  run.status = raw ? testing_support::exitStatusOf(*raw) : -1;
  return run;
}

}  // namespace e2e
