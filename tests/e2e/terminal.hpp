// zuvedur on a pseudo-terminal, for what only a terminal shows: the typed
// password's echo, the progress line.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct TerminalRun {
  std::string bytes;       // everything the program wrote to the terminal
  int waitStatus = 0;      // as waitpid gave it
  int status = -1;         // its exit status, 128 + the signal that ended it; -1 when not reaped
  bool timedOut = false;   // killed after the bound
  bool echoAfter = false;  // the terminal echoes again once the program ended
};

struct TerminalOptions {
  std::filesystem::path cwd;   // empty: the test's own
  unsigned short columns = 0;  // the terminal's width (24 rows); 0 leaves the size unset
  std::string stdoutFile;      // set: standard output goes to that file instead
  // Called often while the program runs, with its process id, the
  // terminal's side of the test and what the program wrote so far.
  std::function<void(pid_t, int terminal, std::string_view bytes)> whileRunning;
};

// Runs zuvedur with `args` on a new pseudo-terminal as its standard input,
// output and error, trusting the test CA. Every wait is bounded.
TerminalRun runOnTerminal(const std::vector<std::string>& args,
                          const TerminalOptions& options = {});

}  // namespace e2e
