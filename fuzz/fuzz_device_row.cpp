// One device record of a device list: the derived row (table columns), its
// packed form kept for the workbook, and the workbook cells and widths; the
// list around it read whole and in pieces (of a size, a byte at a time, and
// every cut into two) must give what the parsed tree gives (rows, and
// whether the answer is JSON).
#include <cstdlib>

#include "fuzz/support.hpp"
#include "orv-cli/inventory/xlsx_export.hpp"
#include "orvanelib/inventory/device_list.hpp"
#include "orvanelib/inventory/devices.hpp"
#include "orvanelib/transport/jsondecode.hpp"
#include "util/gojson.hpp"

namespace {

bool sameRow(const orvlib::DeviceRow& a, const orvcli::DeviceRow& b) {
  return a.name == b.name && a.platform == b.platform && a.sn == b.sn && a.ip == b.ip &&
         a.adom == b.adom && a.version == b.version && a.build == b.build && a.haName == b.haName &&
         a.master == b.master && a.connStatus == b.connStatus && a.vdomEnabled == b.vdomEnabled &&
         a.vdomCount == b.vdomCount && a.vdomList == b.vdomList && a.memberSns == b.memberSns;
}

// The list read in pieces of `size` bytes: whatever the cut, the same rows
// and the same verdict.
orvlib::DeviceList readInPieces(std::string_view body, std::size_t size) {
  orvlib::DeviceListReader reader("root");
  reader.start(body.size());
  for (std::size_t at = 0; at < body.size(); at += size) (void)reader.write(body.substr(at, size));
  return reader.finish();
}

// The streaming read of a device list must give what the parsed tree gives,
// whole or in pieces.
void compareListReads(std::string_view record) {
  const std::string body = R"({"result":[{"data":[)" + std::string(record) + "]}]}";
  // Both reads keep bytes that are not UTF-8 inside a text, as the client does.
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(body, ec, {}, options);
  if (ec) answer = nullptr;
  const orvlib::DeviceList streamed = orvlib::deviceListOf(body, "root");
  const orvlib::DeviceList tree = orvlib::deviceListOf(answer, "root");
  if (streamed.entries != tree.entries ||
      streamed.verdict.has_value() != tree.verdict.has_value()) {
    std::abort();
  }
  // A cut that depends on the input, and one byte at a time.
  for (const std::size_t size : {std::size_t{1} + record.size() % 29, std::size_t{1}}) {
    const orvlib::DeviceList pieces = readInPieces(body, size);
    if (pieces.entries != tree.entries || pieces.verdict.has_value() != tree.verdict.has_value())
      std::abort();
  }
  // Every cut into two pieces, for records small enough to try them all.
  if (body.size() > 600) return;
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    orvlib::DeviceListReader reader("root");
    reader.start(body.size());
    (void)reader.write(std::string_view(body).substr(0, cut));
    (void)reader.write(std::string_view(body).substr(cut));
    const orvlib::DeviceList pieces = reader.finish();
    if (pieces.entries != tree.entries || pieces.verdict.has_value() != tree.verdict.has_value())
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::quietLibraryLog();
  compareListReads(fuzzing::asText(data, size));
  auto parsed = orvlib::json::parse(fuzzing::asText(data, size));
  if (!parsed || !parsed->is_object()) return 0;
  const boost::json::object& record = parsed->get_object();

  const orvlib::DeviceRow row = orvlib::deviceRowOf(record, "root");
  (void)orvlib::buildText(row);
  (void)orvlib::vdomColumn(row);
  (void)util::goJsonEncode(*parsed);
  for (std::string_view member : {"flags", "vdom", "ha_slave", "build", "mr", "patch"}) {
    (void)util::goTypeName(orvlib::json::findMember(record, member));
  }

  // The workbook is written from the packed rows: packing must lose nothing.
  const orvlib::DeviceRow unpacked = orvcli::PackedRow(row).unpack();
  if (!sameRow(row, unpacked)) std::abort();
  orvcli::forEachSheetRow(unpacked, false, [](const orvcli::SheetRow& cells) {
    for (const auto& cell : cells) (void)orvcli::sheetCellWidth(cell);
  });
  return 0;
}
