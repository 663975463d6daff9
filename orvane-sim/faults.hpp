// The fault table: entries of the fleet's "faults" list that answer matching
// requests in place of the routes (an error status, a broken body, a dropped
// or silent connection...). Entries are compiled once, when a fleet is
// loaded or replaced; the HTTP layer carries out the action.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class FaultAction {
  Status,      // the usual answer shape with an error code
  Reply,       // a whole JSON body given in the entry
  Raw,         // any body text and content type
  Close,       // the connection ends without an answer
  Truncate,    // headers promise more than the body that follows
  Hang,        // no answer at all while the client waits
  Drip,        // a valid answer, one byte at a time
  Redirect,    // an HTTP redirect to the entry's location
  Oversized,   // a body of the entry's size, generated as it is sent
  EndSession,  // the caller's session ends (as if it expired), then the routes answer
  Unknown,
};

struct Fault {
  // Matching.
  std::string path = "/jsonrpc";
  std::optional<std::string> method;
  std::optional<std::string> url;
  std::optional<std::regex> urlRegex;
  bool unusable = false;  // a pattern that does not compile: never matches
  std::optional<std::uint64_t> times;
  std::optional<std::uint64_t> after;  // matching requests let through before the first use
  std::size_t index = 0;               // position in the fleet's list, where "hits" is kept

  // The answer.
  FaultAction action = FaultAction::Status;
  std::string actionName;
  std::optional<int> httpStatus;
  std::chrono::milliseconds delay{0};     // before the action
  std::chrono::milliseconds interval{0};  // between two bytes of a drip
  bool apply = false;  // the call still goes to its route (its effect happens) before the action
  boost::json::object entry;  // the whole entry, for the action's own members
};

class FaultTable {
 public:
  // Compiles the "faults" list of `fleet`; entries that cannot be used are
  // reported on stderr once.
  void load(const boost::json::object& fleet);

  // The first entry matching this exchange that still has uses left, or
  // null. The use is counted in the entry's "hits" member in `fleet`, so
  // that the live state shows it.
  std::shared_ptr<const Fault> take(boost::json::object& fleet, std::string_view path,
                                    std::string_view method, std::string_view url) const;

 private:
  std::vector<std::shared_ptr<const Fault>> faults_;
};

}  // namespace sim
