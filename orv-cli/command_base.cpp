#include "orv-cli/command_base.hpp"

#include <algorithm>
#include <ostream>

#include "orvanelib/transport/liblog.hpp"

namespace orvcli {

namespace {

// "Usage of <command>:" and the option listing.
void standardUsage(util::FlagSet& flags) {
  flags.output() << "Usage of " << flags.name() << ":\n";
  flags.printDefaults();
}

std::string globalHintFor(const util::FlagSet& globals, const std::string& name) {
  if (!globals.defines(name)) return {};
  return util::goSprintf("-%s is a global option: put it before the command name", name);
}

}  // namespace

std::string globalOptionHint(const util::FlagSet& globals,
                             std::span<const std::string> commandArgs) {
  for (const auto& arg : commandArgs) {
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;
    // Cuts an argument down to the option name: "--adom=lab" becomes "adom=lab" and then "adom". A
    // lone "-" was passed over above.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    name = name.substr(0, name.find('='));
    if (name.empty()) continue;
    if (auto hint = globalHintFor(globals, name); !hint.empty()) return hint;
  }
  return {};
}

void CommandBase::init(orvlib::OrvaneClient& client) { client_ = &client; }

util::FlagSet CommandBase::newFlagSet(const std::vector<std::string>& args) const {
  orvlib::log().trace("%s: parsing parameters: %v", meta.name, args);
  util::FlagSet flags(meta.name, context_.err);
  if (const util::FlagSet* globals = context_.globals) {
    flags.setUndefinedNote(
        [globals](const std::string& name) { return globalHintFor(*globals, name); });
  }
  return flags;
}

void CommandBase::describeUsage(util::FlagSet& flags) const {
  // Captures `flags` by reference, so this has to be called on the caller's final object and not
  // on one that is moved afterwards.
  flags.setUsage([this, &flags] {
    flags.output() << meta.longHelp << "\n\n";
    standardUsage(flags);
  });
}

int CommandBase::refuse(util::FlagSet& flags, std::string_view message) {
  flags.output() << message;
  standardUsage(flags);
  refusal_ = std::string(message.substr(0, message.find_last_not_of('\n') + 1));
  return 1;
}

int CommandBase::rejectValue(util::FlagSet& flags, std::string_view message) {
  (void)refuse(flags, message);
  return 2;
}

const CommandOptions& CommandBase::profileOptions() const {
  static const CommandOptions none;
  auto found = context_.profileOptions.find(meta.name);
  return found == context_.profileOptions.end() ? none : found->second;
}

void CommandBase::applyProfileOptions(util::FlagSet& flags,
                                      std::span<const std::vector<std::string>> exclusive) const {
  auto typed = [&](const std::string& name) {
    if (flags.isSet(name)) return true;
    for (const auto& group : exclusive) {
      if (std::find(group.begin(), group.end(), name) == group.end()) continue;
      for (const auto& other : group) {
        if (flags.isSet(other)) return true;
      }
    }
    return false;
  };
  std::vector<const std::pair<std::string, std::string>*> taken;
  for (const auto& option : profileOptions()) {
    if (!typed(option.first)) taken.push_back(&option);
  }
  // The profile's values were checked when the file was read.
  for (const auto* option : taken) (void)flags.set(option->first, option->second);
}

}  // namespace orvcli
