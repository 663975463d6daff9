/*
 * Turns the fleet's fault entries into ready-to-match records and picks the one that answers a
 * call, trying them in list order. The use counters live in the fleet's JSON and not in the
 * records, so take changes the fleet while the table itself stays const. Fault::index ties a
 * record to its entry, which means take needs the fleet that was last loaded, with its "faults"
 * list still in the same order.
 */
#include "faults.hpp"

#include <iostream>

#include "sim.hpp"

namespace sim {

namespace json = boost::json;

namespace {

constexpr std::pair<std::string_view, FaultAction> kActions[] = {
    {"status", FaultAction::Status},
    {"reply", FaultAction::Reply},
    {"raw", FaultAction::Raw},
    {"close", FaultAction::Close},
    {"truncate", FaultAction::Truncate},
    {"hang", FaultAction::Hang},
    {"drip", FaultAction::Drip},
    {"redirect", FaultAction::Redirect},
    {"oversized", FaultAction::Oversized},
    {"end_session", FaultAction::EndSession},
};

FaultAction actionNamed(std::string_view name) {
  for (const auto& [text, action] : kActions) {
    if (text == name) return action;
  }
  return FaultAction::Unknown;
}

std::chrono::milliseconds millisecondsOf(const json::object& entry, std::string_view key) {
  return std::chrono::milliseconds(countOf(entry, key).value_or(0));
}

std::optional<std::string> optionalText(const json::object& entry, std::string_view key) {
  // Absent and empty differ: an entry without "url" accepts any url, while an empty "url" accepts
  // only an empty one.
  if (!entry.contains(key)) return std::nullopt;
  return textOf(entry, key);
}

Fault compile(const json::object& entry, std::size_t index) {
  Fault fault;
  fault.index = index;
  fault.entry = entry;
  if (auto path = textOf(entry, "path"); !path.empty()) fault.path = path;
  fault.method = optionalText(entry, "method");
  fault.url = optionalText(entry, "url");
  if (entry.contains("url_regex")) {
    try {
      fault.urlRegex.emplace(textOf(entry, "url_regex"), std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      std::cerr << "orvane-sim: bad url_regex in fault table: " << e.what() << '\n';
      fault.unusable = true;
    }
  }
  // A "times" that is present but gives no count becomes 0, which allows no use at all, whereas
  // leaving it out sets no limit.
  if (entry.contains("times")) fault.times = countOf(entry, "times").value_or(0);
  if (entry.contains("after")) fault.after = countOf(entry, "after").value_or(0);

  fault.actionName = entry.contains("action") ? textOf(entry, "action") : "status";
  fault.action = actionNamed(fault.actionName);
  if (auto status = countOf(entry, "http_status")) fault.httpStatus = static_cast<int>(*status);
  fault.delay = millisecondsOf(entry, "delay_ms");
  fault.interval = millisecondsOf(entry, "interval_ms");
  const auto* apply = entry.if_contains("apply");
  fault.apply = apply != nullptr && apply->is_bool() && apply->get_bool();
  return fault;
}

bool matches(const Fault& fault, std::string_view path, std::string_view method,
             std::string_view url) {
  if (fault.unusable || fault.path != path) return false;
  if (fault.method && *fault.method != method) return false;
  if (fault.url && *fault.url != url) return false;
  // The pattern has to cover the whole url: "/dvmdb" does not match "/dvmdb/adom".
  return !fault.urlRegex || std::regex_match(url.begin(), url.end(), *fault.urlRegex);
}

}  // namespace

void FaultTable::load(const json::object& fleet) {
  faults_.clear();
  const auto* list = fleet.if_contains("faults");
  if (list == nullptr || !list->is_array()) return;
  const auto& entries = list->get_array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_object()) {
      // Skipped entries still advance i, so index stays the position in the list: in [null, {...}]
      // the one record gets index 1.
      faults_.push_back(std::make_shared<const Fault>(compile(entries[i].get_object(), i)));
    }
  }
}

std::shared_ptr<const Fault> FaultTable::take(json::object& fleet, std::string_view path,
                                              std::string_view method, std::string_view url) const {
  auto* list = fleet.if_contains("faults");
  if (list == nullptr || !list->is_array()) return nullptr;
  auto& entries = list->get_array();
  for (const auto& fault : faults_) {
    if (fault->index >= entries.size() || !entries[fault->index].is_object()) continue;
    if (!matches(*fault, path, method, url)) continue;
    auto& entry = entries[fault->index].get_object();
    std::uint64_t hits = countOf(entry, "hits").value_or(0);
    if (fault->times && hits >= *fault->times) continue;
    // With "after" 2 and "times" 1, two matching calls raise "passed" to 2 and go on to later
    // entries, the third is answered and sets "hits" to 1, and from the fourth on the entry is
    // skipped as used up.
    if (fault->after) {
      const std::uint64_t passed = countOf(entry, "passed").value_or(0);
      if (passed < *fault->after) {
        entry["passed"] = passed + 1;
        continue;
      }
    }
    entry["hits"] = hits + 1;
    // Shared ownership lets the caller go on using the fault after a later load has cleared the
    // table.
    return fault;
  }
  return nullptr;
}

}  // namespace sim
