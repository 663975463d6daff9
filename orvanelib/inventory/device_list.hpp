// A whole device-list answer turned into table rows.
//
// Device lists are the largest answers the tools read and are read once, so
// the fast way streams through the body and keeps only the members a row
// uses; the tree way is for callers that need every record whole (TRACE).
// Both give the same list: the same rows, the same entries skipped, the same
// verdict on the answer (see judgeAnswer), and no rows at all for a body that
// is not JSON (its verdict: "unmarshal error: the answer is not JSON").
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/inventory/devices.hpp"
#include "orvanelib/transport/http.hpp"
#include "util/error.hpp"

namespace orvlib {

struct DeviceList {
  util::Result<void> verdict;  // the status of the first result
  // One per element of the list, in order; empty for an element that is not
  // an object (it has no row).
  std::vector<std::optional<DeviceRow>> entries;
};

DeviceList deviceListOf(std::string_view body, std::string_view adom);

// The same list read from the answer as it arrives, so that no piece of it is
// held after it is read: feed it as the body sink of the exchange, then take
// the list with finish(). A body that is not JSON is still read to its end
// (the transfer goes on; only the verdict tells), so the connection stays
// usable for the next request.
class DeviceListReader final : public BodySink {
 public:
  explicit DeviceListReader(std::string adom);
  ~DeviceListReader() override;
  DeviceListReader(const DeviceListReader&) = delete;
  DeviceListReader& operator=(const DeviceListReader&) = delete;

  void start(std::optional<std::uint64_t> contentLength) override;
  util::Result<void> write(std::string_view piece) override;
  // The list of everything written since start(); the reader is spent.
  DeviceList finish();

 private:
  struct Parse;
  std::string adom_;
  std::unique_ptr<Parse> parse_;
};

// Sees every element of the list, in order, before its row is made.
using EntryObserver = std::function<void(const boost::json::value& entry)>;
// The same list from an answer already parsed; records are only walked when
// the verdict is a success.
DeviceList deviceListOf(const boost::json::value& answer, std::string_view adom,
                        const EntryObserver& observe = {});

}  // namespace orvlib
