// Profiles: named sets of global option values in a TOML configuration file,
// so that unattended runs need not repeat host, port, user and CA.
//
//   [profiles.lab]
//   host = "orvane-lab.example.net"
//   port = 8443
//   password-file = "lab.password"   # relative: beside the configuration file
//
//   [profiles.lab.getConfigs]        # the options of getConfigs for this profile
//   directory = "/var/lib/zuvedur/lab/configs"
//   parallel = 4
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace orvcli {

// The variable that names the configuration file, before the usual places.
inline constexpr const char* kConfigVariable = "ZUVEDUR_CONFIG";

// Options of a command as a profile gives them: each option's name and its
// value as the command line would give it (paths already resolved), in the
// file's order.
using CommandOptions = std::vector<std::pair<std::string, std::string>>;

// The values one profile gives; an absent key leaves the option alone.
// Paths are as written, or resolved against the configuration file's folder
// when relative.
struct Profile {
  std::optional<std::string> host;
  std::optional<std::uint64_t> port;
  std::optional<std::string> user;
  std::optional<std::string> passwordFile;
  std::optional<std::string> caFile;
  std::optional<std::string> session;
  std::optional<std::string> loglevel;
  std::optional<std::string> adom;
  CommandOptions getConfigs;  // [profiles.NAME.getConfigs]
};

using Profiles = std::map<std::string, Profile>;

// The places a configuration file is looked for, in order: $ZUVEDUR_CONFIG,
// $XDG_CONFIG_HOME/zuvedur/config.toml (~/.config/zuvedur/config.toml when
// the variable is unset or empty), /etc/zuvedur/config.toml. `lookup` is
// getenv or a stand-in; a place that needs an unset variable is left out.
std::vector<std::string> configFileCandidates(
    const std::function<const char*(const char*)>& lookup);

// Decodes a configuration file's text; `path` names it in errors and anchors
// relative paths. Refused, with the file, the line and the key in the
// reason: text that is not TOML, a key other than `profiles` at the top, a
// profile that is not a table, an unknown key in a profile or in its
// getConfigs table, a value of the wrong type (port: an integer from 1 to
// 65535; loglevel: a level name; getConfigs' size and parallel: at least 1,
// keep: at least 0).
util::Result<Profiles> parseProfiles(std::string_view text, const std::string& path);

// The first candidate that exists, read and decoded; nullopt when none
// exists. A file that exists but cannot be read is an error naming it.
util::Result<std::optional<std::pair<std::string, Profiles>>> loadProfiles(
    const std::vector<std::string>& candidates);

// The profile a run uses: `wanted` when not empty (an error listing the
// names there are when the file lacks it), otherwise `default` when the file
// has one, otherwise none.
util::Result<std::optional<Profile>> selectProfile(const Profiles& profiles,
                                                   const std::string& wanted,
                                                   const std::string& path);

}  // namespace orvcli
