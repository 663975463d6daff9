// The device list as an XLSX workbook: one sheet "Sheet1", a bold header row
// with an auto-filter, one row per device and one per secondary HA member
// right after its device.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "orvanelib/devices.hpp"
#include "util/error.hpp"

namespace orvcli {

using orvlib::DeviceRow;

// A DeviceRow in one exactly sized allocation, for the export list that
// holds every device of the server until the workbook is written.
class PackedRow {
 public:
  explicit PackedRow(const DeviceRow& row);
  DeviceRow unpack() const;

 private:
  std::string texts_;  // each text preceded by its length (4 bytes)
  double buildNumber_ = 0;
  std::uint32_t vdomCount_ = 0;
  std::uint8_t buildKind_ = 0;  // the index of DeviceRow::build's alternative
  bool master_ = false;
  bool vdomEnabled_ = false;
};

// Writes `rows` (in listing order) to the workbook `fileName`, relative to the
// working directory, replacing an existing file. With `onlyMaster` the
// secondary members get no rows.
//
// The name must end in ".xlsx", ".xlsm", ".xltx", ".xltm" or ".xlam" (letter
// case counts; the ending selects the workbook's content type) and be at most
// 207 bytes long; otherwise the error is "impossible to save Excel file:
// unsupported workbook file format" or "... file path length exceeds maximum
// limit" and nothing is created. Other failures: "style definition not
// correct: %s", "impossible to save Excel file: %s". The file appears whole or
// not at all: it is written under a temporary name in the same directory and
// renamed. A new file gets mode 0777 reduced by the umask; a replaced file
// keeps its mode.
util::Result<void> exportToExcel(const std::deque<PackedRow>& rows, const std::string& fileName,
                                 bool onlyMaster);

}  // namespace orvcli
