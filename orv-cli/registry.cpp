#include "orv-cli/registry.hpp"

#include <ostream>

#include "orvanelib/liblog.hpp"
#include "util/gofmt.hpp"

namespace orvcli {

namespace {

// Names and their padding fill this many columns in the command list.
constexpr std::size_t kNameColumns = 30;

}  // namespace

void commandRegistry::add(std::string name, std::string Short, std::string Long,
                          std::unique_ptr<commandInterface>&& command) {
  orvlib::log().trace("Registering command \"%s\"", name);
  records_.push_back(
      commandInfo{std::move(name), std::move(Short), std::move(Long), command.get()});
  owned_.push_back(std::move(command));
}

commandInterface* commandRegistry::find(std::string_view name) const {
  orvlib::log().trace("Looking for command \"%s\"", name);
  for (const commandInfo& record : records_) {
    if (record.name == name) {
      orvlib::log().trace("Found command \"%s\"", record.name);
      return record.command;
    }
    orvlib::log().trace("Found different command \"%s\"", record.name);
  }
  orvlib::log().trace("Command \"%s\" unknown", name);
  return nullptr;
}

void commandRegistry::help(std::ostream& out) const {
  out << "Following commands are available:\n";
  for (const commandInfo& record : records_) {
    // A name longer than the column simply gets no padding: the line stays
    // readable and nothing is cut.
    const std::size_t blanks =
        record.name.size() < kNameColumns ? kNameColumns - record.name.size() : 0;
    out << util::goSprintf("- %s%s: %s\n", record.name, std::string(blanks, ' '), record.Short);
  }
  out.flush();
}

void registerCommand(commandRegistry& registry, std::string name, std::string Short,
                     std::string Long, std::unique_ptr<commandInterface>&& command) {
  registry.add(std::move(name), std::move(Short), std::move(Long), std::move(command));
}

commandInterface* getCommand(const commandRegistry& registry, std::string_view name) {
  return registry.find(name);
}

void helpCommands(const commandRegistry& registry, std::ostream& out) { registry.help(out); }

}  // namespace orvcli
