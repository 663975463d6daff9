/*
 * Turns a TOML configuration file into named sets of option values, and picks the set a run uses.
 * The paths from configFileCandidates go to loadProfiles, which reads the first one that exists
 * and passes its text to parseProfiles; that gives each profile's table to a ProfileReader of its
 * own, and selectProfile then looks a name up in the resulting map. Decoding stops at the first
 * problem and returns it as an error that carries the file and the position, so a caller never
 * gets a half-read set of profiles.
 */
#include "orv-cli/profile.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <toml++/toml.h>

#include "util/file.hpp"
#include "util/gofmt.hpp"
#include "util/log.hpp"

namespace orvcli {

namespace {

// A configuration file is a few lines per server.
constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// Only the error text for an unknown key uses this list. ProfileReader::read compares the names
// itself, so a new key has to be added in both places.
constexpr std::array<std::string_view, 8> kKeys = {
    "host", "port", "user", "password-file", "ca-file", "session", "loglevel", "adom"};

std::string knownKeys() {
  std::string out;
  for (auto key : kKeys) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

// "<file>:<line>: " before a reason about a part of the file.
std::string at(const std::string& path, const toml::source_region& where) {
  return util::goSprintf("%s:%d: ", path, static_cast<std::uint64_t>(where.begin.line));
}

// Decodes the table of one profile. It keeps a reference to the path, so the string passed in must
// outlive the reader; parseProfiles uses each reader as a temporary within one statement.
class ProfileReader {
 public:
  ProfileReader(const std::string& path, std::string name)
      : path_(path), name_(std::move(name)) {}

  util::Result<Profile> read(const toml::table& table) {
    Profile profile;
    // toml++ keeps a table sorted by key, so of two bad keys the alphabetically first is reported,
    // which need not be the first in the file.
    for (auto&& [key, node] : table) {
      const std::string_view name = key.str();
      util::Result<void> done;
      if (name == "host") {
        done = text(key, node, profile.host);
      } else if (name == "user") {
        done = text(key, node, profile.user);
      } else if (name == "adom") {
        done = text(key, node, profile.adom);
      } else if (name == "password-file") {
        done = file(key, node, profile.passwordFile);
      } else if (name == "ca-file") {
        done = file(key, node, profile.caFile);
      } else if (name == "session") {
        done = file(key, node, profile.session);
      } else if (name == "loglevel") {
        done = level(key, node, profile.loglevel);
      } else if (name == "port") {
        done = port(key, node, profile.port);
      } else {
        return util::errorf("%sunknown key %q in [profiles.%s] (known keys: %s)",
                            at(path_, key.source()), name, name_, knownKeys());
      }
      // Each helper returns its error ready for the user, with file, line and key, so it is passed
      // on unchanged.
      if (!done) return std::unexpected(done.error());
    }
    return profile;
  }

 private:
  std::unexpected<util::Error> wrongType(const toml::key& key, std::string_view want) const {
    return util::errorf("%skey %q in [profiles.%s] must be %s", at(path_, key.source()),
                        key.str(), name_, want);
  }

  util::Result<void> text(const toml::key& key, const toml::node& node,
                          std::optional<std::string>& into) const {
    const auto* value = node.as_string();
    // Nothing is converted: host = 10 is refused here because the node is an integer.
    if (value == nullptr) return wrongType(key, "a string");
    into = value->get();
    return {};
  }

  // Relative to the configuration file's folder, so that the file and the
  // ones it names can move together.
  util::Result<void> file(const toml::key& key, const toml::node& node,
                          std::optional<std::string>& into) const {
    if (auto read = text(key, node, into); !read) return read;
    // An empty name would resolve to the configuration file's folder itself, so it is refused
    // before the path is built.
    if (into->empty()) return wrongType(key, "a file name");
    const std::filesystem::path named(*into);
    if (named.is_relative()) {
      // With the file /etc/zuvedur/config.toml, "../lab.password" becomes /etc/lab.password. The
      // ".." is resolved on the text alone, without following symbolic links, and a leading "~" is
      // an ordinary folder name. When path_ has no folder part, the result stays relative to the
      // working directory.
      into = (std::filesystem::path(path_).parent_path() / named).lexically_normal().string();
    }
    return {};
  }

  util::Result<void> level(const toml::key& key, const toml::node& node,
                           std::optional<std::string>& into) const {
    if (auto read = text(key, node, into); !read) return read;
    // The parsed level serves only as a check; the profile keeps the text as written.
    if (!util::parseLevel(*into)) {
      return wrongType(key, "one of trace, debug, info, warn, error, critical");
    }
    return {};
  }

  util::Result<void> port(const toml::key& key, const toml::node& node,
                          std::optional<std::uint64_t>& into) const {
    const auto* value = node.as_integer();
    // The range is tested on the signed value, before the cast: -1 would otherwise turn into a
    // huge unsigned number. A quoted "8443" is a string node and is refused too.
    if (value == nullptr || value->get() < 1 || value->get() > 65535) {
      return wrongType(key, "an integer from 1 to 65535");
    }
    into = static_cast<std::uint64_t>(value->get());
    return {};
  }

  const std::string& path_;
  std::string name_;
};

}  // namespace

std::vector<std::string> configFileCandidates(
    const std::function<const char*(const char*)>& lookup) {
  auto variable = [&](const char* name) -> std::string {
    const char* value = lookup(name);
    // Unset and empty variables both become an empty string, so the tests below treat them alike.
    return value ? value : "";
  };
  std::vector<std::string> out;
  if (auto named = variable(kConfigVariable); !named.empty()) out.push_back(named);
  // HOME is a fallback for the variable, not an additional place: once XDG_CONFIG_HOME is set, the
  // folder under HOME is not listed, even if the first has no file.
  if (auto xdg = variable("XDG_CONFIG_HOME"); !xdg.empty()) {
    out.push_back(xdg + "/zuvedur/config.toml");
  } else if (auto home = variable("HOME"); !home.empty()) {
    out.push_back(home + "/.config/zuvedur/config.toml");
  }
  out.push_back("/etc/zuvedur/config.toml");
  return out;
}

util::Result<Profiles> parseProfiles(std::string_view text, const std::string& path) {
  toml::table document;
  try {
    // The path only labels the source here; the text has already been read. An empty text is valid
    // TOML and ends as an empty map.
    document = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    return util::errorf("%s:%d:%d: %s", path,
                        static_cast<std::uint64_t>(error.source().begin.line),
                        static_cast<std::uint64_t>(error.source().begin.column),
                        error.description());
  }
  Profiles profiles;
  for (auto&& [key, node] : document) {
    if (key.str() != "profiles") {
      return util::errorf("%sunknown key %q (profiles are [profiles.NAME] tables)",
                          at(path, key.source()), key.str());
    }
    const auto* all = node.as_table();
    if (all == nullptr) {
      return util::errorf("%skey \"profiles\" must be a table of [profiles.NAME] tables",
                          at(path, key.source()));
    }
    for (auto&& [name, entry] : *all) {
      const auto* table = entry.as_table();
      // A value written directly under [profiles], such as host = "x", ends here, because each
      // entry at this level is taken for a profile.
      if (table == nullptr) {
        return util::errorf("%skey %q must be a table: [profiles.%s]", at(path, name.source()),
                            name.str(), name.str());
      }
      auto profile = ProfileReader(path, std::string(name.str())).read(*table);
      if (!profile) return std::unexpected(profile.error());
      profiles.emplace(std::string(name.str()), std::move(*profile));
    }
  }
  return profiles;
}

util::Result<std::optional<std::pair<std::string, Profiles>>> loadProfiles(
    const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      // Only a missing file or folder moves on to the next candidate. Any other failure, such as a
      // folder that may not be searched, stops the search, so that a later file does not silently
      // take the place of an earlier one.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return util::errorf("configuration file %s: %s", path, std::strerror(errno));
    }
    // stat follows symbolic links, so a link to a regular file is accepted, while a folder or a
    // pipe is refused before anything is read from it.
    if (!S_ISREG(info.st_mode)) {
      return util::errorf("configuration file %s is not a regular file", path);
    }
    auto text = util::readFile(path, kMaxConfigFileBytes);
    if (!text) return util::errorf("configuration file %s: %s", path, text.error());
    auto profiles = parseProfiles(*text, path);
    if (!profiles) return std::unexpected(profiles.error());
    // The first file found settles the result, even when it holds no profiles; files are not
    // merged.
    return std::make_optional(std::make_pair(path, std::move(*profiles)));
  }
  return std::nullopt;
}

util::Result<std::optional<Profile>> selectProfile(const Profiles& profiles,
                                                   const std::string& wanted,
                                                   const std::string& path) {
  const std::string name = wanted.empty() ? "default" : wanted;
  if (auto found = profiles.find(name); found != profiles.end()) return found->second;
  // A missing "default" is acceptable only when no name was asked for. Asking for "default" by
  // name goes on to the error below.
  if (wanted.empty()) return std::nullopt;
  std::string names;
  for (const auto& [known, profile] : profiles) {
    if (!names.empty()) names += ", ";
    names += known;
  }
  if (names.empty()) return util::errorf("no profile %q in %s, which has no profiles", wanted, path);
  return util::errorf("no profile %q in %s; its profiles: %s", wanted, path, names);
}

}  // namespace orvcli
