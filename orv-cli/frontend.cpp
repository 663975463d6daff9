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
#include "orv-cli/startup.hpp"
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

// From the checks of the global options to the logout.
RunEnding runLoggedIn(GlobalOptions& options, util::FlagSet& flags, const CommandRegistry& commands,
                      std::ostream& out, std::ostream& err) {
  util::Logger& log = programLogger();
  // A global option after the command name is the likely cause of a failure below.
  const std::string misplaced = flags.args().empty()
                                    ? std::string()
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
