// The getConfigs command: options, usage and the call of the backup driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orv-cli/registry.hpp"
#include "orvanelib/client.hpp"

namespace orvcli {

class commandGetConfigs final : public commandInterface {
 public:
  commandInfo meta;
  orvlib::OrvaneClient* client = nullptr;
  orvlib::Auth* auth = nullptr;
  std::string device;
  std::string sn;
  std::string dir;
  std::int64_t batch = 0;

  // Options -device, -sn, -directory (default "."), -size (default 10).
  // Ends the process: 0 after -h/-help, 2 for a rejected option, 1 when both
  // -device and -sn are given or -size is below 1.
  void parseParameters(const std::vector<std::string>& args) override;
  void init(orvlib::OrvaneClient& client, orvlib::Auth& auth) override;
  // Runs the driver with the global -adom; on its error logs the text at
  // CRITICAL and ends the process with status 1.
  void Do() override;
};

}  // namespace orvcli
