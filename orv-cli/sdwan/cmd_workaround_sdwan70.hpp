// The workaroundSDWAN70 command: -collect writes the SD-WAN document of a 6.4
// server to -file, -restore writes the templates of such a document into a
// 7.0 server; with both, the collection runs first and the restore reads the
// file just written. -verify compares the server with the document instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orv-cli/command_base.hpp"

namespace orvcli {

class CommandWorkaroundSDWAN70 final : public CommandBase {
 public:
  using CommandBase::CommandBase;

  // Parses and checks the command's options. Every option error, -h and
  // -help, a missing -file and a missing -collect/-restore stop the run
  // with status 1 after the usage text on the context's error stream.
  std::optional<int> parseParameters(const std::vector<std::string>& args) override;
  // Runs the requested halves with the context's -adom value. A failure is
  // logged at CRITICAL and gives status 1; a restore stopped by an interrupt
  // gives the interrupt's status.
  int execute() override;

 private:
  std::string filename_;
  std::string template_;  // `template` is a C++ keyword
  bool collect_ = false;
  bool restore_ = false;
  bool ndf_ = false;  // -no-default-meta
  bool no6_ = false;  // -no-ipv6
  bool dr_ = false;   // -dry-run
  std::string plan_;  // -plan: where the restore writes its plan
  bool verify_ = false;
  std::string report_;        // -report: the verification's report ("-": standard output)
  std::size_t parallel_ = 1;  // -parallel: ADOMs -collect reads at once

  // Prints the differences between the server and the document on the
  // context's output stream; returns status 1 when there is one.
  int runVerify(const std::string& adom);
  // The same, also writing the report; with "-report -" the report takes
  // the place of the listing.
  int runVerifyWithReport(const std::string& adom);
};

}  // namespace orvcli
