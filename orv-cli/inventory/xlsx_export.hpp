// The device list as an XLSX workbook: one sheet "Sheet1", a bold header row
// with an auto-filter, one row per device and one per secondary HA member
// right after its device.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>

#include "orvanelib/inventory/devices.hpp"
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

// One cell as the workbook holds it: a text, a number or nothing.
struct SheetCell {
  enum class Kind { Empty, Text, Number } kind = Kind::Empty;
  std::string_view text;
  double number = 0;
};

inline constexpr int kSheetColumns = 14;
using SheetRow = std::array<SheetCell, kSheetColumns>;

// Calls `emit(cells)` for the device row of `row`, then, for a master and
// unless `onlyMaster`, for one row per secondary member. The cells view the
// texts of `row`.
template <class Emit>
void forEachSheetRow(const DeviceRow& row, bool onlyMaster, Emit emit) {
  SheetRow cells;
  auto text = [](std::string_view value) { return SheetCell{SheetCell::Kind::Text, value, 0}; };
  auto number = [](double value) { return SheetCell{SheetCell::Kind::Number, {}, value}; };
  cells[0] = text(row.name);
  cells[1] = text(row.platform);
  cells[2] = text(row.sn);
  cells[3] = text(row.ip);
  cells[4] = text(row.adom);
  cells[5] = text(row.version);
  if (const auto* n = std::get_if<double>(&row.build)) {
    cells[6] = number(*n);
  } else if (const auto* s = std::get_if<std::string>(&row.build)) {
    cells[6] = text(*s);
  }
  cells[7] = text(row.haName);
  cells[8] = text(orvlib::roleOf(row));
  cells[9] = text(row.connStatus);
  cells[10] = text(row.connStatus == "UNKNOWN" ? "no" : "yes");
  cells[11] = text(row.vdomEnabled ? "enabled" : "disabled");
  cells[12] = number(row.vdomEnabled ? static_cast<double>(row.vdomCount) : 0);
  cells[13] = text(row.vdomEnabled ? std::string_view(row.vdomList) : std::string_view());
  emit(cells);
  if (!row.master || onlyMaster) return;
  cells[8] = text("slave");
  for (const auto& sn : row.memberSns) {
    cells[2] = text(sn);
    emit(cells);
  }
}

// The width a cell takes in its column: code points of a text, characters
// of a number as the sheet shows it.
std::size_t sheetCellWidth(const SheetCell& cell);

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
