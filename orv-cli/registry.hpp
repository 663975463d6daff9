// The command registry: each command is one record (name, one-line help,
// long help, object) and one object behind `commandInterface`. The front end
// only looks commands up and dispatches to them.
//
// Field names: `short` and `long` are C++ keywords, so the record calls them
// `Short` and `Long`; `do` likewise becomes `Do`.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/client.hpp"

namespace orvcli {

// What every command provides. The front end calls each operation once, in
// this order: parseParameters, init, Do. Do returns the run's exit status (0
// when done, 1 for a failure, the interrupt status after a stop); a rejected
// option ends the process while parsing (see util::FlagSet).
class commandInterface {
 public:
  virtual ~commandInterface() = default;
  // `args`: the command-line words after the command name.
  virtual void parseParameters(const std::vector<std::string>& args) = 0;
  // The client (and the Auth it holds) is owned by the front end and
  // outlives the command's Do.
  virtual void init(orvlib::OrvaneClient& client) = 0;
  virtual int Do() = 0;
};

// One registry record. `command` does not own the object: the registry that
// holds the record does (see registerCommand).
struct commandInfo {
  std::string name;   // as typed on the command line
  std::string Short;  // one line in the command list
  std::string Long;   // shown by the command's own usage text
  commandInterface* command = nullptr;
};

// An ordered, append-only list of commands. The front end builds one per run
// (see commands.hpp); tests may build their own.
class commandRegistry {
 public:
  // Logs "Registering command \"%s\"" at TRACE and appends a record built
  // from these values; takes ownership of the object. Duplicate names are
  // not checked: lookup finds the first.
  void add(std::string name, std::string Short, std::string Long,
           std::unique_ptr<commandInterface>&& command);
  // The first command whose name matches exactly (letter case included), or
  // nullptr. Logs every record it compares at TRACE.
  commandInterface* find(std::string_view name) const;
  // "Following commands are available:" and one line per command.
  void help(std::ostream& out) const;
  const std::vector<commandInfo>& records() const { return records_; }

 private:
  std::vector<commandInfo> records_;
  std::vector<std::unique_ptr<commandInterface>> owned_;
};

// The registry operations under the names the rest of the program uses.
void registerCommand(commandRegistry& registry, std::string name, std::string Short,
                     std::string Long, std::unique_ptr<commandInterface>&& command);
commandInterface* getCommand(const commandRegistry& registry, std::string_view name);
void helpCommands(const commandRegistry& registry, std::ostream& out);

}  // namespace orvcli
