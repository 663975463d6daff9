// What the three commands share: the values the front end hands them when
// they are made, the borrowed client and credentials, and the way their own
// options are parsed and refused.
#pragma once

#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv-cli/profile.hpp"
#include "orv-cli/registry.hpp"
#include "orvanelib/transport/client.hpp"
#include "util/flagset.hpp"

namespace orvcli {

// Given to every command when the front end makes it. The streams belong to
// the front end and outlive the command.
struct CommandContext {
  std::string adom;   // -adom: the one ADOM to work on; empty for every ADOM
  std::ostream& out;  // the commands' own output (listing, differences)
  std::ostream& err;  // usage texts and option diagnostics
  // The parser of the global options, for the hint that one of them was
  // given after the command name; null: no hint.
  const util::FlagSet* globals = nullptr;
  // The options the run's profile gives each command, by command name.
  std::map<std::string, CommandOptions> profileOptions = {};
};

// "-NAME is a global option: put it before the command name" for the first
// of `commandArgs` (the arguments after the command name, up to "--") that
// names an option of `globals`; empty when none does.
std::string globalOptionHint(const util::FlagSet& globals,
                             std::span<const std::string> commandArgs);

class CommandBase : public CommandInterface {
 public:
  explicit CommandBase(CommandContext context) : context_(std::move(context)) {}

  // Stores the client for execute; it is owned by the front end.
  void init(orvlib::OrvaneClient& client) override;

  // The registry record of the command; its usage text reads `longHelp` from here.
  CommandInfo meta;

 protected:
  // Logs "<name>: parsing parameters: %v" at TRACE and returns a parser named
  // after the command that writes to the error stream; its failureStatus for
  // a rejected option is 2.
  util::FlagSet newFlagSet(const std::vector<std::string>& args) const;
  // Makes the usage text of `flags` the long help, a blank line and the
  // standard listing.
  void describeUsage(util::FlagSet& flags) const;
  // Writes `message` and the standard listing; returns 1, the status of the
  // refused command line. The message is kept (see refusal).
  int refuse(util::FlagSet& flags, std::string_view message);
  // The same for an option value out of its range, a rejected option:
  // returns 2, as the parser does for a value it cannot read.
  int rejectValue(util::FlagSet& flags, std::string_view message);
  // After a parse: each option the profile gives this command and the
  // command line does not takes the profile's value. The command line wins
  // for a whole group of `exclusive` options: when it gives one of them, the
  // profile's values for the others are not used either.
  void applyProfileOptions(util::FlagSet& flags,
                           std::span<const std::vector<std::string>> exclusive = {}) const;
  // The options the profile gives this command.
  const CommandOptions& profileOptions() const;
  // The message of the last refusal, without its line breaks; empty when none.
  const std::string& refusal() const { return refusal_; }

  const CommandContext& context() const { return context_; }
  orvlib::OrvaneClient& client() const { return *client_; }

 private:
  CommandContext context_;
  orvlib::OrvaneClient* client_ = nullptr;
  std::string refusal_;
};

}  // namespace orvcli
