// The listDevices command: the managed devices, ADOM by ADOM, as a
// tab-aligned table on standard output, optionally also as a workbook.
#pragma once

#include <string>
#include <vector>

#include "orv-cli/command_base.hpp"

namespace orvcli {

// How the listing is written to standard output.
enum class ListFormat { Table, Csv, Json };

class commandListDevices final : public CommandBase {
 public:
  using CommandBase::CommandBase;

  bool onlyMaster = false;
  std::string excel;
  ListFormat format = ListFormat::Table;

  // Options -only-master, -excel and -format (table, csv or json). Ends the
  // process: 0 after -h/-help, 2 for a rejected option or an unknown format.
  // Remaining arguments are ignored.
  void parseParameters(const std::vector<std::string>& args) override;
  // Prints the listing in the chosen format on the context's output stream (the table in one flush
  // at the end), after the workbook export when -excel is set. An ADOM whose device list cannot be
  // read or is refused (a first result with a status code other than 0) gets one ERROR line and no
  // line in the listing; a failed export is logged at ERROR; either ends the process with status 1
  // after the listing. Ends it with status 1, printing nothing, when the ADOM list cannot be read
  // or is refused, or when the context's -adom names no listed ADOM. ADOM entries without a name
  // and device entries that are not objects are left out.
  int Do() override;
};

}  // namespace orvcli
