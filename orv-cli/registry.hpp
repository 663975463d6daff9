// The command registry: each command is one record (name, one-line help,
// long help, object) and one object behind `CommandInterface`. The front end
// only looks commands up and dispatches to them.
//
// `short`, `long` and `do` are C++ keywords: the record says `shortHelp` and
// `longHelp`, a command `execute`s.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/transport/client.hpp"

namespace orvcli {

// How a run ended, for what a command writes at every ending of its run.
struct RunEnding {
  int status = 0;            // the status the run ends with
  bool interrupted = false;  // a stop signal changed the outcome
  std::string error;         // what ended the run before the command ran; empty otherwise
  std::string server;        // host:port as the command line (or profile) gives it
};

// What every command provides. The front end calls each operation once, in
// this order: foresee (before the login), parseParameters, init, execute,
// workDone, conclude (the last two also when the run ended before execute,
// conclude even before the login). execute returns the run's exit status (0
// when done, 1 for a failure, the interrupt status after a stop).
class CommandInterface {
 public:
  virtual ~CommandInterface() = default;
  // `args` as parseParameters gets them, read without a word before the
  // login (nothing refused, nothing written), so that a run that ends before
  // the command runs still leaves what the command leaves at every ending.
  virtual void foresee(const std::vector<std::string>& args) { (void)args; }
  // After execute: true when the command carried out all of its work, so
  // that a stop signal that came after it leaves the run's status alone.
  virtual bool workDone() const { return false; }
  // Last of all, with the run's final status (after the logout): writes what
  // the command writes at every ending of a run whose command line it could
  // read (getConfigs' report and metrics). Returns the status the run ends
  // with: `ending.status`, or 1 when that writing failed.
  virtual int conclude(const RunEnding& ending) { return ending.status; }
  // `args`: the command-line words after the command name. Returns nothing
  // when the command is to run, or the status the run ends with at once
  // without running it (0 after -h/-help, otherwise a refused command line).
  virtual std::optional<int> parseParameters(const std::vector<std::string>& args) = 0;
  // The client (and the Auth it holds) is owned by the front end and
  // outlives the command's execute.
  virtual void init(orvlib::OrvaneClient& client) = 0;
  virtual int execute() = 0;
};

// One registry record. `command` does not own the object: the registry that
// holds the record does (see registerCommand).
struct CommandInfo {
  std::string name;       // as typed on the command line
  std::string shortHelp;  // one line in the command list
  std::string longHelp;   // shown by the command's own usage text
  CommandInterface* command = nullptr;
};

// An ordered, append-only list of commands. The front end builds one per run
// (see commands.hpp); tests may build their own.
class CommandRegistry {
 public:
  // Logs "Registering command \"%s\"" at TRACE and appends a record built
  // from these values; takes ownership of the object. Duplicate names are
  // not checked: lookup finds the first.
  void add(std::string name, std::string shortHelp, std::string longHelp,
           std::unique_ptr<CommandInterface>&& command);
  // The first command whose name matches exactly (letter case included), or
  // nullptr. Logs every record it compares at TRACE.
  CommandInterface* find(std::string_view name) const;
  // "Following commands are available:" and one line per command.
  void help(std::ostream& out) const;
  const std::vector<CommandInfo>& records() const { return records_; }

 private:
  std::vector<CommandInfo> records_;
  std::vector<std::unique_ptr<CommandInterface>> owned_;
};

// The registry operations under the names the rest of the program uses.
void registerCommand(CommandRegistry& registry, std::string name, std::string shortHelp,
                     std::string longHelp, std::unique_ptr<CommandInterface>&& command);
CommandInterface* getCommand(const CommandRegistry& registry, std::string_view name);
void helpCommands(const CommandRegistry& registry, std::ostream& out);

}  // namespace orvcli
