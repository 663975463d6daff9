#include "orv-cli/frontend.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <ostream>

#include "orv-cli/command_base.hpp"
#include "orv-cli/commands.hpp"
#include "orv-cli/password.hpp"
#include "orv-cli/registry.hpp"
#include "orvanelib/liblog.hpp"
#include "orvanelib/session.hpp"
#include "util/exit.hpp"
#include "util/file.hpp"
#include "util/flagset.hpp"
#include "util/gofmt.hpp"
#include "util/interrupt.hpp"
#include "util/log.hpp"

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

// Declares the global options on `set` (in their declaration order; the
// listing sorts them), parses `args` and returns their values. A rejected
// option ends the process.
GlobalOptions parseGlobalOptions(util::FlagSet& set, std::span<const std::string> args) {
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
  (void)set.parse(args);  // ExitOnError: a rejected option ends the process
  return GlobalOptions{version, loglevel, commands,     host,    port,
                       user,    password, readPassword, session, adom};
}

[[noreturn]] void usageFailure(std::ostream& err, util::FlagSet& flags, std::string_view message) {
  err << message;
  flags.usage();
  err.flush();
  util::exitProcess(1);
}

// The run's status after a missing or unknown command.
int commandListFailure(const commandRegistry& commands, std::ostream& err,
                       std::string_view message) {
  err << message;
  helpCommands(commands, err);
  return 1;
}

// The stored session: the file's whole content, or empty when there is no
// file to read.
std::string readStoredSession(const std::string& path) {
  auto& log = orvlib::log();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    log.trace("Session file %s does not exist", path);
    return "";
  }
  log.trace("Session file %s exists", path);
  // A FIFO or a device named by mistake is refused, not waited on.
  auto content = util::readRegularFile(path, kMaxSessionFileBytes);
  if (!content) {
    log.critical("Error reading session file %s: %v", path, content.error());
    util::exitProcess(1);
  }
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

void checkHost(const std::string& host) {
  if (auto mistake = hostMistake(host)) {
    programLogger().critical("Invalid -host %q: it %s; use -host NAME -port N", host, *mistake);
    util::exitProcess(1);
  }
}

// Ends the run after a stop signal when nothing is left to release.
void stopIfInterrupted() {
  if (!util::interruptRequested()) return;
  programLogger().warning("Interrupted by %s: the run was stopped", util::interruptSignalName());
  util::exitProcess(util::interruptStatus());
}

// The end of every run that logged in, whatever its outcome: without a
// session file the server's session is closed, so failed runs do not pile
// up open sessions. Returns the status the run ends with.
int finishRun(orvlib::OrvaneClient& client, bool logoutAtEnd, int status) {
  if (util::interruptRequested()) {
    programLogger().warning("Interrupted by %s: the run was stopped", util::interruptSignalName());
    status = util::interruptStatus();
  }
  if (logoutAtEnd) {
    // A failed logout only leaves a session for the server to expire, and
    // Logout has logged the reason already.
    util::CleanupScope cleanup;
    (void)orvlib::Logout(client);
  }
  return status;
}

// Everything after the login: the session file, the command lookup and the
// command itself. Returns the run's status.
int runCommand(const GlobalOptions& options, std::span<const std::string> rest,
               const commandRegistry& commands, orvlib::OrvaneClient& client, std::ostream& err) {
  if (!options.session.empty()) {
    if (auto written = util::writeFileAtomic(options.session, client.Session, kSessionFileMode);
        !written) {
      programLogger().critical("Error creating session file %s: %v", options.session,
                               written.error());
      return 1;
    }
  }

  if (rest.empty()) return commandListFailure(commands, err, "Missing command!\n\n");
  commandInterface* command = getCommand(commands, rest.front());
  if (command == nullptr) {
    return commandListFailure(commands, err,
                              util::goSprintf("Unknown command \"%s\"\n\n", rest.front()));
  }

  command->parseParameters(std::vector<std::string>(rest.begin() + 1, rest.end()));
  command->init(client);
  return command->Do();
}

}  // namespace

int runMain(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const std::string program = args.empty() ? kProgramName : args.front();
  util::FlagSet flags(program, util::ErrorHandling::ExitOnError, err);
  GlobalOptions options = parseGlobalOptions(flags, args.empty() ? args : args.subspan(1));

  if (options.version) {
    out << util::goSprintf("%s\n", kVersion);
    out.flush();
    return 0;
  }

  util::Logger& log = programLogger();
  const auto level = util::parseLevel(options.loglevel);
  if (!level) {
    err << util::goSprintf("Invalid log level: %s", options.loglevel);
    err.flush();
    util::exitProcess(1);
  }
  log.setLevel(*level);
  orvlib::SetLogger(log);
  orvlib::SetCloudSettings(orvlib::CloudSettings{environment(kCloudHostPatternVariable),
                                                 environment(kCloudTokenHostVariable)});

  const commandRegistry commands = registerCommands(CommandContext{options.adom, out, err, &flags});
  // A global option after the command name is the likely cause of a failure below.
  const std::string misplaced =
      flags.args().empty() ? std::string()
                           : globalOptionHint(flags, std::span(flags.args()).subspan(1));
  const std::string misplacedLine = misplaced.empty() ? "" : misplaced + "\n";

  if (options.commands) {
    helpCommands(commands, err);
    util::exitProcess(0);
  }
  if (options.host.empty())
    usageFailure(err, flags, "Orvane host must be specified!\n" + misplacedLine + "\n");
  if (options.user.empty())
    usageFailure(err, flags, "Orvane username must be specified!\n" + misplacedLine + "\n");
  checkHost(options.host);
  // Read before the password prompt so that a mistake shows before any typing.
  auto limits = orvlib::transportLimitsFromEnvironment(std::getenv);
  if (!limits) {
    log.critical("%s", limits.error());
    util::exitProcess(1);
  }
  orvlib::SetTransportLimits(*limits);
  util::installInterruptHandlers();

  if (options.readPassword) {
    out << util::goSprintf("Password for user \"%s\": ", options.user);
    out.flush();
    auto typed = readPassword();
    out << "\n";
    out.flush();
    if (!typed) {
      stopIfInterrupted();
      log.critical("Cannot read password from command line: %s", typed.error());
      util::exitProcess(1);
    }
    options.password = std::move(*typed);
  }

  const std::string stored = options.session.empty() ? "" : readStoredSession(options.session);
  stopIfInterrupted();

  orvlib::Auth auth = orvlib::NewAuth(util::goSprintf("%s:%d", options.host, options.port),
                                      options.user, options.password);
  // Owned here for the whole run; the client and the commands borrow it.
  const auto http = orvlib::NewHttpClient();
  auto connected = orvlib::NewClient(auth, *http, stored);
  if (!connected) {
    stopIfInterrupted();
    if (options.password.empty()) {
      log.critical("%s (the password was empty: give -password or -read-password)",
                   connected.error());
    } else {
      log.critical("%s", connected.error());
    }
    if (!misplaced.empty()) log.error("%s", misplaced);
    util::exitProcess(1);
  }
  orvlib::OrvaneClient& client = *connected;

  const bool logoutAtEnd = options.session.empty();
  int status = 0;
  try {
    status = runCommand(options, flags.args(), commands, client, err);
  } catch (const util::ExitRequest& request) {
    status = request.status;  // the command's option parser ended the run
  }
  return finishRun(client, logoutAtEnd, status);
}

}  // namespace orvcli
