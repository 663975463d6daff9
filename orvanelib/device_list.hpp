// A whole device-list answer turned into table rows.
//
// Device lists are the largest answers the tools read and are read once, so
// the fast way streams through the body and keeps only the members a row
// uses; the tree way is for callers that need every record whole (TRACE).
// Both give the same list: the same rows, the same entries skipped, the same
// verdict on the answer (see judgeAnswer), and no rows at all for a body that
// is not JSON (its verdict: "unmarshal error: the answer is not JSON").
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "orvanelib/devices.hpp"
#include "util/error.hpp"

namespace orvlib {

struct DeviceList {
  util::Result<void> verdict;  // the status of the first result
  // One per element of the list, in order; empty for an element that is not
  // an object (it has no row).
  std::vector<std::optional<DeviceRow>> entries;
};

DeviceList deviceListOf(std::string_view body, std::string_view adom);

// Sees every element of the list, in order, before its row is made.
using EntryObserver = std::function<void(const boost::json::value& entry)>;
// The same list from an answer already parsed; records are only walked when
// the verdict is a success.
DeviceList deviceListOf(const boost::json::value& answer, std::string_view adom,
                        const EntryObserver& observe = {});

}  // namespace orvlib
