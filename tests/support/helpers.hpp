// Helpers the unit and end-to-end tests share.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "orvanelib/sdwan/sdwan_document.hpp"

namespace testing_support {

// The text member `key` of an object; "" when it is absent or not text.
inline std::string text(const boost::json::value& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto* member = value.get_object().if_contains(key);
  return member != nullptr && member->is_string() ? std::string(member->get_string()) : "";
}

// The settings of one SD-WAN member: a device's own ("root" VDOM), or the
// defaults when `device` is empty.
inline orvlib::SDWANTemplateInterfaceParameters params(std::string device, std::string gateway,
                                                       std::string gateway6, std::string source,
                                                       std::string source6,
                                                       std::uint64_t cost = 5) {
  orvlib::SDWANTemplateInterfaceParameters p;
  p.Default = device.empty();
  p.Vdom = device.empty() ? "" : "root";
  p.Device = std::move(device);
  p.Cost = cost;
  p.Priority = 1;
  p.VolumeRatio = 1;
  p.Weight = 10;
  p.Gateway = std::move(gateway);
  p.Gateway6 = std::move(gateway6);
  p.Source = std::move(source);
  p.Source6 = std::move(source6);
  p.Status = "enable";
  return p;
}

// The rows a person sees: a carriage return goes back to the start of the
// row, later characters overwrite earlier ones, trailing blanks do not show.
// The last row is the one the cursor ends on.
inline std::vector<std::string> screenRows(std::string_view bytes) {
  std::vector<std::string> rows{""};
  std::size_t cursor = 0;
  for (char c : bytes) {
    if (c == '\n') {
      rows.emplace_back();
      cursor = 0;
    } else if (c == '\r') {
      cursor = 0;
    } else {
      std::string& row = rows.back();
      if (cursor < row.size()) {
        row[cursor] = c;
      } else {
        row += c;
      }
      ++cursor;
    }
  }
  for (auto& row : rows) row.erase(row.find_last_not_of(' ') + 1);
  return rows;
}

// Polls `done` until it holds, for up to 20 s; whether it came to hold.
template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testing_support
