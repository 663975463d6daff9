// The configuration file: any text through the TOML reader and the profile
// rules. A file that decodes must yield ports in range and known log levels.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orv-cli/profile.hpp"
#include "util/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profiles = orvcli::parseProfiles(text, "/etc/zuvedur/config.toml");
  if (!profiles) return 0;
  for (const auto& [name, profile] : *profiles) {
    if (profile.port && (*profile.port < 1 || *profile.port > 65535)) std::abort();
    if (profile.loglevel && !util::parseLevel(*profile.loglevel)) std::abort();
    (void)orvcli::selectProfile(*profiles, name, "/etc/zuvedur/config.toml");
  }
  return 0;
}
