// The front end: global options, start-up order, session file, login,
// command dispatch and logout.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

namespace orvcli {

constexpr const char* kVersion = "p2.2";
constexpr const char* kProgramName = "zuvedur";

// The values of the global options, as parsed (the password replaced by the
// console read of -read-password). The front end hands each command what it
// needs of them when it makes the commands.
struct GlobalOptions {
  bool version = false;
  std::string loglevel = "info";
  bool commands = false;
  std::string host;
  std::uint64_t port = 443;
  std::string user = "admin";
  std::string password;
  bool readPassword = false;
  std::string session;  // session file path; empty: no session file
  std::string adom;
};

// Runs one whole invocation; `args` is the command line with the invocation
// path first. `out` receives the version line and the password prompt, `err`
// the usage listing, the usage messages and the command list (log lines go to
// the process's standard error). Returns the command's status (after the
// logout when no session file is used), and 0 after -version; an ending
// before the command runs, or a command line the command refuses, goes
// through util::exitProcess with its status: 0 after -commands and -h, 2 for
// an option the parser rejects, 1 for every failure.
int runMain(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace orvcli
