// The front end's start-up steps, before the command runs: the global
// options, the password, the profile, the session file, the checks of -host
// and of the log level; and how a step ends the run before the command.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orv-cli/frontend.hpp"
#include "orv-cli/profile.hpp"
#include "orv-cli/registry.hpp"
#include "util/flagset.hpp"
#include "util/gofmt.hpp"
#include "util/log.hpp"

namespace orvcli {

// The session file holds a secret: nobody but its owner may read it.
inline constexpr mode_t kSessionFileMode = 0600;
// A session string is a few dozen bytes; anything far larger is not one.
inline constexpr std::size_t kMaxSessionFileBytes = 64 * 1024;

// Where the cloud login's two settings come from: the client library has no
// built-in values, so a site that uses the cloud service names them here.
inline constexpr const char* kCloudHostPatternVariable = "ZUVEDUR_CLOUD_HOST_PATTERN";
inline constexpr const char* kCloudTokenHostVariable = "ZUVEDUR_CLOUD_TOKEN_HOST";

// A status of 141 is what a shell shows for a process ended by SIGPIPE: the
// reader of standard output went away, which is not worth an ERROR.
inline constexpr int kReaderGoneStatus = 128 + SIGPIPE;

// The value of the environment variable `name`, empty when it is not set.
std::string environment(const char* name);

// The one logger of the program; the client library writes to it as well.
util::Logger& programLogger();

// How a run ends before its command runs: the status and the reason, both
// already written to the log or the error stream.
struct Stopped {
  int status = 1;
  std::string reason;
  bool interrupted = false;  // a stop signal ended it
};

// What a step before the command gives: its value, or how the run ends at once.
template <class T>
using OrStop = std::expected<T, Stopped>;

inline std::unexpected<Stopped> stop(int status, std::string reason) {
  return std::unexpected(Stopped{status, std::move(reason)});
}

// A failure logged at CRITICAL that ends the run with status 1.
template <class... Args>
std::unexpected<Stopped> critical(std::string_view format, const Args&... args) {
  std::string reason = util::goSprintf(format, args...);
  programLogger().critical("%s", reason);
  return stop(1, std::move(reason));
}

// How the run ends after a stop signal, when nothing is left to release;
// nothing when no signal came.
std::optional<Stopped> interruptStop();

// Declares the global options on `set` (in their declaration order; the
// listing sorts them), parses `args` and returns their values; after -h or a
// rejected option, the parser's status.
std::expected<GlobalOptions, int> parseGlobalOptions(util::FlagSet& set,
                                                     std::span<const std::string> args);

// The status a run ends with as far as its standard output goes: 0 when
// everything written has left, otherwise the failure, logged.
int outputStatus(std::ostream& out);

// The password of the run, from the first source that gives one:
// -read-password, -password-file, -password, then the environment.
OrStop<std::string> choosePassword(const GlobalOptions& options, std::ostream& out,
                                   std::ostream& err);

// The profile the run uses, if any; a configuration file that cannot be
// used, or a named profile it lacks, ends the run with status 1.
OrStop<std::optional<Profile>> chooseProfile(const std::string& wanted);

// A profile's value counts as given, unless the command line gives the option.
void applyProfile(const util::FlagSet& flags, const Profile& profile, GlobalOptions& options);

// How the run ends after a missing global option: `message` (its first line
// is the reason) and the usage listing.
Stopped usageFailure(std::ostream& err, util::FlagSet& flags, std::string_view message);

// The run's status after a missing or unknown command.
int commandListFailure(const CommandRegistry& commands, std::ostream& err,
                       std::string_view message);

// The stored session: the file's whole content, or empty when there is no
// file to read; a file that cannot be read ends the run with status 1.
OrStop<std::string> readStoredSession(const std::string& path);

// The reason, logged, when -host is not just a host name.
OrStop<void> checkHost(const std::string& host);

// -host, -user, the transport's settings and -ca-file, checked before any
// password is asked for, so that a mistake shows before any typing.
OrStop<void> checkGlobalOptions(const GlobalOptions& options, util::FlagSet& flags,
                                std::ostream& err, const std::string& misplacedLine);

// The log level of the run, set; how the run ends when it is not one.
OrStop<void> applyLogLevel(const GlobalOptions& options, std::ostream& err);

}  // namespace orvcli
