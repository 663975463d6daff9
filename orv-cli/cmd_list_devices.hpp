// The listDevices command: the managed devices, ADOM by ADOM, as a
// tab-aligned table on standard output, optionally also as a workbook.
#pragma once

#include <string>
#include <vector>

#include "orv-cli/registry.hpp"
#include "orvanelib/client.hpp"

namespace orvcli {

class commandListDevices final : public commandInterface {
 public:
  commandInfo meta;
  orvlib::OrvaneClient* client = nullptr;
  orvlib::Auth* auth = nullptr;
  bool onlyMaster = false;
  std::string excel;

  // Options -only-master and -excel. Ends the process: 0 after -h/-help,
  // 2 for a rejected option. Remaining arguments are ignored.
  void parseParameters(const std::vector<std::string>& args) override;
  void init(orvlib::OrvaneClient& client, orvlib::Auth& auth) override;
  // Prints the table (one flush at the end), after the workbook export when
  // -excel is set; an export failure is logged at ERROR and does not stop
  // the table. Ends the process with status 1, printing nothing, when the
  // ADOM list or a device list cannot be read or is refused (a first result
  // with a status code other than 0), or when -adom names no listed ADOM.
  // ADOM entries without a name and device entries that are not objects are
  // left out.
  void Do() override;
};

}  // namespace orvcli
