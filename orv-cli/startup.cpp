#include "orv-cli/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "orv-cli/password.hpp"
#include "orvanelib/transport/http.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/file.hpp"
#include "util/interrupt.hpp"
#include "util/output_buffer.hpp"

namespace orvcli {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The one logger of the program; the client library writes to it as well.
util::Logger& programLogger() {
  static util::Logger logger(kProgramName);
  return logger;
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

namespace {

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

}  // namespace

namespace {

// A password file's password; one that cannot be used ends the run.
OrStop<std::string> passwordFromFile(const std::string& path) {
  auto kept = readPasswordFile(path);
  // A stop signal during the read ends the run as a signal does.
  if (auto interrupted = interruptStop()) return std::unexpected(*interrupted);
  if (!kept) return critical("%s", kept.error());
  return std::move(*kept);
}

}  // namespace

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

namespace {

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

}  // namespace

// The reason, logged, when -host is not just a host name.
OrStop<void> checkHost(const std::string& host) {
  if (auto mistake = hostMistake(host)) {
    return critical("Invalid -host %q: it %s; use -host NAME -port N", host, *mistake);
  }
  return {};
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
}  // namespace orvcli
