/*
 * Keeps the commands in two lists filled together: records with the texts and a plain pointer, and
 * the owning pointers behind them. Lookup and the command list walk the records in the order of
 * registration, and the free functions at the end just forward to the registry.
 */
#include "orv-cli/registry.hpp"

#include <ostream>

#include "orvanelib/transport/liblog.hpp"
#include "util/gofmt.hpp"

namespace orvcli {

namespace {

// Names and their padding fill this many columns in the command list.
constexpr std::size_t kNameColumns = 30;

}  // namespace

void CommandRegistry::add(std::string name, std::string shortHelp, std::string longHelp,
                          std::unique_ptr<CommandInterface>&& command) {
  orvlib::log().trace("Registering command \"%s\"", name);
  // The plain pointer has to be taken before the next statement moves the ownership away;
  // afterwards command is null. It stays valid when owned_ grows, since only the owning pointers
  // move and not the objects.
  records_.push_back(
      CommandInfo{std::move(name), std::move(shortHelp), std::move(longHelp), command.get()});
  owned_.push_back(std::move(command));
}

CommandInterface* CommandRegistry::find(std::string_view name) const {
  orvlib::log().trace("Looking for command \"%s\"", name);
  // A linear search, so the trace shows each record compared up to the match.
  for (const CommandInfo& record : records_) {
    if (record.name == name) {
      orvlib::log().trace("Found command \"%s\"", record.name);
      return record.command;
    }
    orvlib::log().trace("Found different command \"%s\"", record.name);
  }
  orvlib::log().trace("Command \"%s\" unknown", name);
  return nullptr;
}

void CommandRegistry::help(std::ostream& out) const {
  out << "Following commands are available:\n";
  for (const CommandInfo& record : records_) {
    // A name longer than the column simply gets no padding: the line stays
    // readable and nothing is cut.
    const std::size_t blanks =
        record.name.size() < kNameColumns ? kNameColumns - record.name.size() : 0;
    // "getConfigs" has 10 characters and gets 20 blanks, which puts its colon in the same column
    // as that of other names up to 30 long.
    out << util::goSprintf("- %s%s: %s\n", record.name, std::string(blanks, ' '), record.shortHelp);
  }
  out.flush();
}

void registerCommand(CommandRegistry& registry, std::string name, std::string shortHelp,
                     std::string longHelp, std::unique_ptr<CommandInterface>&& command) {
  registry.add(std::move(name), std::move(shortHelp), std::move(longHelp), std::move(command));
}

CommandInterface* getCommand(const CommandRegistry& registry, std::string_view name) {
  return registry.find(name);
}

void helpCommands(const CommandRegistry& registry, std::ostream& out) { registry.help(out); }

}  // namespace orvcli
