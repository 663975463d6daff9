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

// The values of the global options, as parsed, completed by the profile for
// the options the command line does not give (the password replaced by the
// one the run uses). The front end hands each command what it
// needs of them when it makes the commands.
struct GlobalOptions {
  bool version = false;
  std::string loglevel = "info";
  bool commands = false;
  std::string host;
  std::uint64_t port = 443;
  std::string user = "admin";
  std::string password;
  std::string passwordFile;  // -password-file
  std::string caFile;        // -ca-file: the only trust anchors of the run
  std::string profile;       // -profile: the name of the profile to apply
  // The chosen profile's password-file: the last source of the password.
  std::string profilePasswordFile;
  bool readPassword = false;
  std::string session;  // session file path; empty: no session file
  std::string adom;
};

// The environment variable that gives the password when no option does.
inline constexpr const char* kPasswordVariable = "ZUVEDUR_PASSWORD";

// Runs one whole invocation; `args` is the command line with the invocation
// path first. `out` receives the version line, the commands' output and the
// password prompt when standard input and output are both terminals, `err`
// the usage listing, the usage messages, the command list and the prompt
// when only standard input is a terminal (log lines go to the process's
// standard error). Returns the status the process ends with; nothing here
// ends it. After the login: the command's status, or the one its command
// line stopped it with (0 after its -h, else its refusal's), always after
// the logout when no session file is used. Before the login, without
// logging in: 0 after -version, -commands and -h, 2 for a global option the
// parser rejects, 1 for every failure, the interrupt's status after a stop
// signal. A failed write to `out` fails a run that would end with 0 (after
// -version or a command): status 1 with an ERROR, or 141 without one when
// the reader has gone (EPIPE). A stop signal ends the run with its status,
// unless the command had done all of its work when it came (then a WARNING
// says so and the status stays). Once the global options are read, the
// command named on the command line sees every ending of the run, also one
// before the login (CommandInterface::conclude), last of all.
int runMain(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace orvcli
