#include "orv-cli/command_base.hpp"

#include <ostream>

#include "orvanelib/liblog.hpp"
#include "util/exit.hpp"

namespace orvcli {

namespace {

// "Usage of <command>:" and the option listing.
void standardUsage(util::FlagSet& flags) {
  flags.output() << "Usage of " << flags.name() << ":\n";
  flags.printDefaults();
}

}  // namespace

void CommandBase::init(orvlib::OrvaneClient& client) { client_ = &client; }

util::FlagSet CommandBase::newFlagSet(const std::vector<std::string>& args, int errorStatus) const {
  orvlib::log().trace("%s: parsing parameters: %v", meta.name, args);
  return util::FlagSet(meta.name, util::ErrorHandling::ExitOnError, context_.err, errorStatus);
}

void CommandBase::describeUsage(util::FlagSet& flags, bool refuseOnUsage) const {
  flags.setUsage([this, &flags, refuseOnUsage] {
    flags.output() << meta.Long << "\n\n";
    standardUsage(flags);
    if (refuseOnUsage) util::exitProcess(1);
  });
}

void CommandBase::refuse(util::FlagSet& flags, std::string_view message) {
  flags.output() << message;
  standardUsage(flags);
  util::exitProcess(1);
}

}  // namespace orvcli
