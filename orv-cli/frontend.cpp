#include "orv-cli/frontend.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <ostream>
#include <tuple>

#include "orv-cli/command_base.hpp"
#include "orv-cli/commands.hpp"
#include "orv-cli/password.hpp"
#include "orv-cli/profile.hpp"
#include "orv-cli/registry.hpp"
#include "orvanelib/transport/http.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "orvanelib/transport/session.hpp"
#include "util/file.hpp"
#include "util/flagset.hpp"
#include "util/gofmt.hpp"
#include "util/interrupt.hpp"
#include "util/log.hpp"
#include "util/output_buffer.hpp"

namespace orvcli {

namespace {

// The session file holds a secret: nobody but its owner may read it.
constexpr mode_t kSessionFileMode = 0600;
// A session string is a few dozen bytes; anything far larger is not one.
constexpr std::size_t kMaxSessionFileBytes = 64 * 1024;

// Where the cloud login's two settings come from: the client library has no
// built-in values, so a site that uses the cloud service names them here.
constexpr const char* kCloudHostPatternVariable = "ZUVEDUR_CLOUD_HOST_PATTERN";
constexpr const char* kCloudTokenHostVariable = "ZUVEDUR_CLOUD_TOKEN_HOST";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The one logger of the program; the client library writes to it as well.
util::Logger& programLogger() {
  static util::Logger logger(kProgramName);
  return logger;
}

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

std::unexpected<Stopped> stop(int status, std::string reason) {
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
std::optional<Stopped> interruptStop() {
  if (!util::interruptRequested()) return std::nullopt;
  std::string reason =
      util::goSprintf("Interrupted by %s: the run was stopped", util::interruptSignalName());
  programLogger().warning("%s", reason);
  return Stopped{util::interruptStatus(), std::move(reason), true};
}

// Declares the global options on `set` (in their declaration order; the
// listing sorts them), parses `args` and returns their values; after -h or a
// rejected option, the parser's status.
std::expected<GlobalOptions, int> parseGlobalOptions(util::FlagSet& set,
                                                     std::span<const std::string> args) {
  bool& version = set.boolFlag("version", false, "Show version and exit");
  std::string& loglevel =
      set.stringFlag("loglevel", "info", "Log level (trace|debug|info|warn|error|critical)");
  bool& commands = set.boolFlag("commands", false, "Show available commands and exit");
  std::string& host = set.stringFlag("host", "", "Set Orvane host");
  std::uint64_t& port = set.uintFlag("port", 443, "Set Orvane port");
  std::string& user = set.stringFlag("user", "admin", "Set Orvane user");
  std::string& password = set.stringFlag("password", "", "Set Orvane password");
  bool& readPassword =
      set.boolFlag("read-password", false, "Ask for Orvane password on standard input");
  std::string& session = set.stringFlag("session", "", "File where session string is saved");
  std::string& adom = set.stringFlag("adom", "", "Set Orvane ADOM");
  std::string& passwordFile = set.stringFlag(
      "password-file", "", "Read Orvane password from the first line of `file` (mode 0600)");
  std::string& profile = set.stringFlag(
      "profile", "", "Apply the global options of profile `name` from the configuration file");
  std::string& caFile = set.stringFlag(
      "ca-file", "", "Trust only the CA certificates in `file` (PEM) for the server's certificate");
  if (auto parsed = set.parse(args); !parsed) {
    return std::unexpected(set.failureStatus(parsed.error()));
  }
  GlobalOptions options;
  options.version = version;
  options.loglevel = loglevel;
  options.commands = commands;
  options.host = host;
  options.port = port;
  options.user = user;
  options.password = password;
  options.passwordFile = passwordFile;
  options.caFile = caFile;
  options.profile = profile;
  options.readPassword = readPassword;
  options.session = session;
  options.adom = adom;
  return options;
}

// A status of 141 is what a shell shows for a process ended by SIGPIPE: the
// reader of standard output went away, which is not worth an ERROR.
constexpr int kReaderGoneStatus = 128 + SIGPIPE;

// The status a run ends with as far as its standard output goes: 0 when
// everything written has left, otherwise the failure, logged.
int outputStatus(std::ostream& out) {
  const int error = util::flushError(out);
  if (error == 0) return 0;
  if (error == EPIPE) {
    programLogger().debug("Standard output was closed by its reader");
    return kReaderGoneStatus;
  }
  programLogger().error("Cannot write to standard output: %s", std::strerror(error));
  return 1;
}

// -read-password: the prompt goes where a person can see it, and only when
// one is typing (standard input is a terminal); a script's standard output
// then holds only the command's output.
util::Result<std::string> promptForPassword(const GlobalOptions& options, std::ostream& out,
                                            std::ostream& err) {
  if (::isatty(STDIN_FILENO) != 1) return readPassword();
  std::ostream& screen = ::isatty(STDOUT_FILENO) == 1 ? out : err;
  screen << util::goSprintf("Password for user \"%s\": ", options.user);
  screen.flush();
  auto typed = readPassword();
  screen << "\n";
  screen.flush();
  return typed;
}

// A password file's password; one that cannot be used ends the run.
OrStop<std::string> passwordFromFile(const std::string& path) {
  auto kept = readPasswordFile(path);
  // A stop signal during the read ends the run as a signal does.
  if (auto interrupted = interruptStop()) return std::unexpected(*interrupted);
  if (!kept) return critical("%s", kept.error());
  return std::move(*kept);
}

// The password of the run, from the first source that gives one:
// -read-password, -password-file, -password, then the environment.
OrStop<std::string> choosePassword(const GlobalOptions& options, std::ostream& out,
                                   std::ostream& err) {
  if (options.readPassword) {
    auto typed = promptForPassword(options, out, err);
    if (!typed) {
      if (auto interrupted = interruptStop()) return std::unexpected(*interrupted);
      return critical("Cannot read password from command line: %s", typed.error());
    }
    return std::move(*typed);
  }
  if (!options.passwordFile.empty()) return passwordFromFile(options.passwordFile);
  if (!options.password.empty()) return options.password;
  if (auto given = environment(kPasswordVariable); !given.empty()) return given;
  if (!options.profilePasswordFile.empty()) return passwordFromFile(options.profilePasswordFile);
  return "";
}

// The profile the run uses, if any; a configuration file that cannot be
// used, or a named profile it lacks, ends the run with status 1.
OrStop<std::optional<Profile>> chooseProfile(const std::string& wanted) {
  const auto candidates = configFileCandidates(std::getenv);
  auto loaded = loadProfiles(candidates);
  if (!loaded) return critical("%s", loaded.error());
  if (!*loaded) {
    if (wanted.empty()) return std::nullopt;
    std::string places;
    for (const auto& place : candidates) places += (places.empty() ? "" : ", ") + place;
    return critical("Cannot apply profile %q: no configuration file (looked for %s)", wanted,
                    places);
  }
  auto chosen = selectProfile((*loaded)->second, wanted, (*loaded)->first);
  if (!chosen) return critical("%s", chosen.error());
  return *chosen;
}

// A profile's value counts as given, unless the command line gives the option.
void applyProfile(const util::FlagSet& flags, const Profile& profile, GlobalOptions& options) {
  auto take = [&](const char* name, const std::optional<std::string>& value, std::string& into) {
    if (value && !flags.isSet(name)) into = *value;
  };
  take("host", profile.host, options.host);
  take("user", profile.user, options.user);
  take("ca-file", profile.caFile, options.caFile);
  take("session", profile.session, options.session);
  take("loglevel", profile.loglevel, options.loglevel);
  take("adom", profile.adom, options.adom);
  if (profile.port && !flags.isSet("port")) options.port = *profile.port;
  options.profilePasswordFile = profile.passwordFile.value_or("");
}

// How the run ends after a missing global option: `message` (its first line
// is the reason) and the usage listing.
Stopped usageFailure(std::ostream& err, util::FlagSet& flags, std::string_view message) {
  err << message;
  flags.usage();
  err.flush();
  return Stopped{1, std::string(message.substr(0, message.find('\n')))};
}

// The run's status after a missing or unknown command.
int commandListFailure(const CommandRegistry& commands, std::ostream& err,
                       std::string_view message) {
  err << message;
  helpCommands(commands, err);
  return 1;
}

// The stored session: the file's whole content, or empty when there is no
// file to read; a file that cannot be read ends the run with status 1.
OrStop<std::string> readStoredSession(const std::string& path) {
  auto& log = orvlib::log();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    log.trace("Session file %s does not exist", path);
    return std::string();
  }
  log.trace("Session file %s exists", path);
  // A FIFO or a device named by mistake is refused, not waited on.
  auto content = util::readRegularFile(path, kMaxSessionFileBytes);
  if (auto interrupted = interruptStop()) return std::unexpected(*interrupted);
  if (!content) return critical("Error reading session file %s: %v", path, content.error());
  return std::move(*content);
}

// "host:8443" or "https://host" are common ways to name the server that the
// URL built from -host and -port would turn into a wrong address.
std::optional<std::string> hostMistake(std::string_view host) {
  if (host.find("://") != std::string_view::npos) return "holds a scheme";
  if (host.find('/') != std::string_view::npos) return "holds a path";
  const bool bracketedIPv6 = host.starts_with('[');
  if (!bracketedIPv6 && host.find(':') != std::string_view::npos) return "holds a port";
  if (bracketedIPv6 && host.find("]:") != std::string_view::npos) return "holds a port";
  return std::nullopt;
}

// The reason, logged, when -host is not just a host name.
OrStop<void> checkHost(const std::string& host) {
  if (auto mistake = hostMistake(host)) {
    return critical("Invalid -host %q: it %s; use -host NAME -port N", host, *mistake);
  }
  return {};
}

// The stop signal that came during the command, if any: it ends the run
// with its status unless the command had done all of its work when it came.
// Returns the status the run ends with and whether the signal changed it.
std::pair<int, bool> settleInterrupt(const CommandInterface* executed, int status) {
  if (!util::interruptRequested()) return {status, false};
  if (executed != nullptr && executed->workDone()) {
    programLogger().warning("Interrupted by %s after the work was done: the run completed",
                            util::interruptSignalName());
    return {status, false};
  }
  programLogger().warning("Interrupted by %s: the run was stopped", util::interruptSignalName());
  return {util::interruptStatus(), true};
}

// The end of every run that logged in, whatever its outcome: without a
// session file the server's session is closed, so failed runs do not pile
// up open sessions.
void logout(orvlib::OrvaneClient& client, bool logoutAtEnd) {
  if (logoutAtEnd) {
    // A failed logout only leaves a session for the server to expire, and
    // Logout has logged the reason already.
    util::CleanupScope cleanup;
    (void)orvlib::Logout(client);
  }
}

RunEnding endingOf(const Stopped& stopped) {
  return RunEnding{stopped.status, stopped.interrupted, stopped.reason, {}};
}

// Everything after the login: the session file, the command lookup and the
// command itself. Returns how the run ends, a stop signal aside: the
// command's status (or the status its command line stopped it with), or when
// that is a success, that of its standard output. `executed`: the command,
// once it ran.
RunEnding runCommand(const GlobalOptions& options, std::span<const std::string> rest,
                     const CommandRegistry& commands, orvlib::OrvaneClient& client,
                     std::ostream& out, std::ostream& err, const CommandInterface*& executed) {
  auto before = [](const Stopped& stopped) { return endingOf(stopped); };
  if (!options.session.empty()) {
    if (auto written = util::writeFileAtomic(options.session, client.Session, kSessionFileMode);
        !written) {
      return before(
          critical("Error creating session file %s: %v", options.session, written.error()).error());
    }
  }

  if (rest.empty()) return before({commandListFailure(commands, err, "Missing command!\n\n"), {}});
  CommandInterface* command = getCommand(commands, rest.front());
  if (command == nullptr) {
    return before({commandListFailure(commands, err,
                                      util::goSprintf("Unknown command \"%s\"\n\n", rest.front())),
                   {}});
  }

  if (auto stopped = command->parseParameters({rest.begin() + 1, rest.end()})) {
    // A command line stopped by -h is a success that still owes its output.
    return before({*stopped != 0 ? *stopped : outputStatus(out), {}});
  }
  command->init(client);
  int status = command->execute();
  executed = command;
  return RunEnding{status == 0 ? outputStatus(out) : status, false, {}, {}};
}

// -host, -user, the transport's settings and -ca-file, checked before any
// password is asked for, so that a mistake shows before any typing.
OrStop<void> checkGlobalOptions(const GlobalOptions& options, util::FlagSet& flags,
                                std::ostream& err, const std::string& misplacedLine) {
  if (options.host.empty()) {
    return std::unexpected(
        usageFailure(err, flags, "Orvane host must be specified!\n" + misplacedLine + "\n"));
  }
  if (options.user.empty()) {
    return std::unexpected(
        usageFailure(err, flags, "Orvane username must be specified!\n" + misplacedLine + "\n"));
  }
  if (auto host = checkHost(options.host); !host) return host;
  auto limits = orvlib::transportLimitsFromEnvironment(std::getenv);
  if (!limits) return critical("%s", limits.error());
  orvlib::setTransportLimits(*limits);
  if (!options.caFile.empty()) {
    if (auto usable = orvlib::checkCAFile(options.caFile); !usable) {
      return critical("%s", usable.error());
    }
  }
  return {};
}

// From the checks of the global options to the logout.
RunEnding runLoggedIn(GlobalOptions& options, util::FlagSet& flags, const CommandRegistry& commands,
                      std::ostream& out, std::ostream& err) {
  util::Logger& log = programLogger();
  // A global option after the command name is the likely cause of a failure below.
  const std::string misplaced =
      flags.args().empty() ? std::string()
                           : globalOptionHint(flags, std::span(flags.args()).subspan(1));
  const std::string misplacedLine = misplaced.empty() ? "" : misplaced + "\n";
  if (auto checked = checkGlobalOptions(options, flags, err, misplacedLine); !checked) {
    return endingOf(checked.error());
  }
  util::installInterruptHandlers();

  auto password = choosePassword(options, out, err);
  if (!password) return endingOf(password.error());
  options.password = std::move(*password);

  auto stored =
      options.session.empty() ? OrStop<std::string>() : readStoredSession(options.session);
  if (!stored) return endingOf(stored.error());
  if (auto interrupted = interruptStop()) return endingOf(*interrupted);

  orvlib::Auth auth = orvlib::newAuth(util::goSprintf("%s:%d", options.host, options.port),
                                      options.user, options.password);
  auth.CAFile = options.caFile;
  // Owned here for the whole run; the client and the commands borrow it.
  const auto http = orvlib::newHttpClient();
  auto connected = orvlib::newClient(auth, *http, *stored);
  if (!connected) {
    if (auto interrupted = interruptStop()) return endingOf(*interrupted);
    std::string reason = options.password.empty()
                             ? util::goSprintf(
                                   "%s (the password was empty: give -password or "
                                   "-read-password)",
                                   connected.error())
                             : util::goSprintf("%s", connected.error());
    log.critical("%s", reason);
    if (!misplaced.empty()) log.error("%s", misplaced);
    return endingOf(Stopped{1, std::move(reason)});
  }
  orvlib::OrvaneClient& client = *connected;
  if (!options.session.empty()) {
    // The session file follows the run's session when the server ends it
    // and the run logs in again.
    auth.SessionRenewed = [path = options.session](const std::string& session) {
      if (auto written = util::writeFileAtomic(path, session, kSessionFileMode); !written) {
        programLogger().warning("Cannot update session file %s: %v", path, written.error());
      }
    };
  }

  const CommandInterface* executed = nullptr;
  RunEnding ending = runCommand(options, flags.args(), commands, client, out, err, executed);
  logout(client, options.session.empty());
  // After the logout, so that a signal that came during it is heard too.
  std::tie(ending.status, ending.interrupted) = settleInterrupt(executed, ending.status);
  return ending;
}

// The command the command line names, found before the login (quietly: the
// lookup after the login traces it) so that every ending of the run reaches it.
CommandInterface* namedCommand(const CommandRegistry& commands,
                               const std::vector<std::string>& rest) {
  if (rest.empty()) return nullptr;
  for (const auto& record : commands.records()) {
    if (record.name == rest.front()) return record.command;
  }
  return nullptr;
}

// The log level of the run, set; how the run ends when it is not one.
OrStop<void> applyLogLevel(const GlobalOptions& options, std::ostream& err) {
  const auto level = util::parseLevel(options.loglevel);
  if (!level) {
    err << util::goSprintf("Invalid log level: %s", options.loglevel);
    err.flush();
    return stop(1, util::goSprintf("Invalid log level: %s", options.loglevel));
  }
  programLogger().setLevel(*level);
  return {};
}

}  // namespace

int runMain(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const std::string program = args.empty() ? kProgramName : args.front();
  util::FlagSet flags(program, err);
  auto parsed = parseGlobalOptions(flags, args.empty() ? args : args.subspan(1));
  if (!parsed) return parsed.error();
  GlobalOptions options = std::move(*parsed);

  if (options.version) {
    out << util::goSprintf("%s\n", kVersion);
    return outputStatus(out);
  }

  util::Logger& log = programLogger();
  // The profile may set the level; its own errors show in the usual format.
  log.setLevel(util::parseLevel(options.loglevel).value_or(util::Level::Info));
  auto profile = chooseProfile(options.profile);
  if (profile && *profile) applyProfile(flags, **profile, options);
  OrStop<void> early = profile ? applyLogLevel(options, err) : std::unexpected(profile.error());
  orvlib::setLogger(log);
  orvlib::setCloudSettings(orvlib::CloudSettings{environment(kCloudHostPatternVariable),
                                                 environment(kCloudTokenHostVariable)});

  CommandContext context{options.adom, out, err, &flags};
  if (profile && *profile) context.profileOptions["getConfigs"] = (*profile)->getConfigs;
  const CommandRegistry commands = registerCommands(context);
  // Known before the login: a run that ends anywhere still reaches the command.
  CommandInterface* named = namedCommand(commands, flags.args());
  if (named != nullptr) named->foresee({flags.args().begin() + 1, flags.args().end()});

  if (early && options.commands) {
    helpCommands(commands, err);
    return 0;
  }
  RunEnding ending =
      early ? runLoggedIn(options, flags, commands, out, err) : endingOf(early.error());
  ending.server = options.host.empty() ? "" : util::goSprintf("%s:%d", options.host, options.port);
  return named != nullptr ? named->conclude(ending) : ending.status;
}

}  // namespace orvcli
