// The listDevices command: the managed devices, ADOM by ADOM, as a
// tab-aligned table on standard output, optionally also as a workbook.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orv-cli/command_base.hpp"

namespace orvcli {

// How the listing is written to standard output.
enum class ListFormat { Table, Csv, Json };

class CommandListDevices final : public CommandBase {
 public:
  using CommandBase::CommandBase;

  bool onlyMaster = false;
  std::string excel;
  ListFormat format = ListFormat::Table;
  // Device lists read at once, each on its own connection of the session;
  // the output and the log are those of one at a time.
  std::int64_t parallel = 1;

  // Options -only-master, -excel, -format (table, csv or json) and -parallel.
  // Stops the run with status 0 after -h/-help, 2 for a rejected option, an
  // unknown format or -parallel below 1.
  // Remaining arguments are ignored.
  std::optional<int> parseParameters(const std::vector<std::string>& args) override;
  // Prints the listing in the chosen format on the context's output stream (the table in one flush
  // at the end), after the workbook export when -excel is set. An ADOM whose device list cannot be
  // read or is refused (a first result with a status code other than 0) gets one ERROR line and no
  // line in the listing; a failed export is logged at ERROR; either ends the process with status 1
  // after the listing. Ends it with status 1, printing nothing, when the ADOM list cannot be read
  // or is refused, or when the context's -adom names no listed ADOM. ADOM entries without a name
  // and device entries that are not objects are left out. After a stop request no further ADOM
  // is listed; the lines so far are printed.
  int execute() override;
};

}  // namespace orvcli
