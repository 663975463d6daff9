#include "orv-cli/inventory/xlsx_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <string_view>
#include <variant>

#include "orv-cli/inventory/xlsx_content_types.hpp"
#include "util/file.hpp"
#include "util/interrupt.hpp"
#include "util/tabwriter.hpp"

namespace orvcli {

namespace {

void appendPacked(std::string& out, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

std::string_view takePacked(std::string_view& in) {
  std::uint32_t size = 0;
  std::memcpy(&size, in.data(), sizeof size);
  std::string_view text = in.substr(sizeof size, size);
  in.remove_prefix(sizeof size + size);
  return text;
}

constexpr std::size_t kMaxFileNameBytes = 207;

constexpr std::string_view kSheetContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";

struct WorkbookKind {
  std::string_view ending;
  std::string_view contentType;
};

// The endings a workbook may have and the content type of its main part.
constexpr std::array<WorkbookKind, 5> kKinds{{
    {".xlsx", kSheetContentType},
    {".xlsm", "application/vnd.ms-excel.sheet.macroEnabled.main+xml"},
    {".xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml"},
    {".xltm", "application/vnd.ms-excel.template.macroEnabled.main+xml"},
    {".xlam", "application/vnd.ms-excel.addin.macroEnabled.main+xml"},
}};

constexpr std::array<const char*, kSheetColumns> kHeaders{
    "Device Name", "Platform", "SN",         "IP",         "ADOM",  "Version", "Build",
    "HA Name",     "HA Role",  "Connection", "Authorized", "VDOMs", "#VDOM",   "VDOM List"};

// The shortest text that reads back as the number, without an exponent, as
// a spreadsheet shows a whole number in the general format.
std::string numberText(double value) {
  char buf[400];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

std::string saveError(std::string_view cause) {
  return util::goSprintf("impossible to save Excel file: %s", cause);
}

// --- Saving -----------------------------------------------------------------

// The cause of a failed save, naming the file the user asked for.
std::string saveError(const std::string& fileName, std::string_view cause) {
  return saveError(util::goSprintf("%s: %s", fileName, cause));
}

// The workbook library prints its own "[ERROR]" lines to standard error; they
// would break the log's format and say nothing the returned error does not.
// Standard error is pointed at /dev/null while the library works.
class LibraryMessagesSilenced {
 public:
  LibraryMessagesSilenced() {
    std::cerr.flush();
    std::fflush(stderr);
    util::FileDescriptor sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (sink.get() < 0) return;
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ >= 0) ::dup2(sink.get(), STDERR_FILENO);
  }
  ~LibraryMessagesSilenced() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  LibraryMessagesSilenced(const LibraryMessagesSilenced&) = delete;
  LibraryMessagesSilenced& operator=(const LibraryMessagesSilenced&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

std::size_t sheetCellWidth(const SheetCell& cell) {
  switch (cell.kind) {
    case SheetCell::Kind::Empty:
      return 0;
    case SheetCell::Kind::Text:
      return util::TabWriter::width(cell.text);
    case SheetCell::Kind::Number:
      return numberText(cell.number).size();
  }
  return 0;
}

PackedRow::PackedRow(const DeviceRow& row)
    : vdomCount_(static_cast<std::uint32_t>(row.vdomCount)),
      buildKind_(static_cast<std::uint8_t>(row.build.index())),
      master_(row.master),
      vdomEnabled_(row.vdomEnabled) {
  const std::string* buildText = std::get_if<std::string>(&row.build);
  if (const auto* number = std::get_if<double>(&row.build)) buildNumber_ = *number;
  const std::string_view buildString = buildText ? std::string_view(*buildText) : "";
  const std::string_view texts[] = {row.name,       row.platform, row.sn,      row.ip,
                                    row.adom,       row.version,  buildString, row.haName,
                                    row.connStatus, row.vdomList};
  std::size_t size = 4 * (std::size(texts) + 1 + row.memberSns.size());
  for (auto text : texts) size += text.size();
  for (const auto& sn : row.memberSns) size += sn.size();
  texts_.reserve(size);
  for (auto text : texts) appendPacked(texts_, text);
  const auto members = static_cast<std::uint32_t>(row.memberSns.size());
  texts_.append(reinterpret_cast<const char*>(&members), sizeof members);
  for (const auto& sn : row.memberSns) appendPacked(texts_, sn);
}

DeviceRow PackedRow::unpack() const {
  DeviceRow row;
  std::string_view in = texts_;
  for (std::string* field : {&row.name, &row.platform, &row.sn, &row.ip, &row.adom, &row.version}) {
    *field = takePacked(in);
  }
  std::string_view buildText = takePacked(in);
  if (buildKind_ == 1) row.build = buildNumber_;
  if (buildKind_ == 2) row.build = std::string(buildText);
  for (std::string* field : {&row.haName, &row.connStatus, &row.vdomList}) *field = takePacked(in);
  std::uint32_t members = 0;
  std::memcpy(&members, in.data(), sizeof members);
  in.remove_prefix(sizeof members);
  for (std::uint32_t i = 0; i < members; ++i) row.memberSns.emplace_back(takePacked(in));
  row.master = master_;
  row.vdomEnabled = vdomEnabled_;
  row.vdomCount = vdomCount_;
  return row;
}

// Writes the sheet into the file at `path` (the temporary file); errors
// name `fileName`, the file the user asked for.
util::Result<void> writeWorkbook(const std::deque<PackedRow>& rows, const std::string& path,
                                 const std::string& fileName,
                                 const std::array<std::size_t, kSheetColumns>& widths,
                                 bool onlyMaster) {
  LibraryMessagesSilenced quiet;
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  lxw_workbook* workbook = workbook_new_opt(path.c_str(), &options);
  if (!workbook) {
    return util::fail(saveError(fileName, lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED)));
  }
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Sheet1");
  lxw_format* header = workbook_add_format(workbook);
  if (!sheet || !header) {
    workbook_close(workbook);
    return util::errorf("style definition not correct: %s",
                        lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
  }
  format_set_bold(header);

  // Failures of single settings below only leave that setting out, as a
  // partly formatted sheet is still the device list.
  worksheet_autofilter(sheet, 0, 0, 0, kSheetColumns - 1);
  worksheet_freeze_panes(sheet, 1, 0);  // the header stays in view while scrolling
  for (lxw_col_t c = 0; c < kSheetColumns; ++c) {
    // The writer stores a width as the pixels of that many digits plus a
    // margin; 0.75 less makes the stored width exactly the wanted one.
    worksheet_set_column(sheet, c, c, static_cast<double>(widths[c] + 5) - 0.75, nullptr);
  }
  for (lxw_col_t c = 0; c < kSheetColumns; ++c)
    worksheet_write_string(sheet, 0, c, kHeaders[c], header);

  lxw_row_t next = 1;
  std::string text;
  for (const auto& packed : rows) {
    const DeviceRow row = packed.unpack();
    forEachSheetRow(row, onlyMaster, [&](const SheetRow& cells) {
      for (lxw_col_t c = 0; c < kSheetColumns; ++c) {
        const SheetCell& cell = cells[c];
        if (cell.kind == SheetCell::Kind::Number) {
          worksheet_write_number(sheet, next, c, cell.number, nullptr);
        } else if (cell.kind == SheetCell::Kind::Text && !cell.text.empty()) {
          text.assign(cell.text);  // the writer wants a terminated string
          worksheet_write_string(sheet, next, c, text.c_str(), nullptr);
        }
      }
      ++next;
    });
  }

  if (lxw_error closed = workbook_close(workbook); closed != LXW_NO_ERROR) {
    return util::fail(saveError(fileName, lxw_strerror(closed)));
  }

  return {};
}

util::Result<void> exportToExcel(const std::deque<PackedRow>& rows, const std::string& fileName,
                                 bool onlyMaster) {
  // Refused names are known before anything is created.
  const WorkbookKind* kind = nullptr;
  for (const auto& k : kKinds) {
    if (fileName.ends_with(k.ending)) kind = &k;
  }
  if (!kind) return util::fail(saveError("unsupported workbook file format"));
  if (fileName.size() > kMaxFileNameBytes) {
    return util::fail(saveError("file path length exceeds maximum limit"));
  }

  // Column widths come first: in constant-memory mode the rows leave memory
  // as soon as they are written.
  std::array<std::size_t, kSheetColumns> widths{};
  for (int c = 0; c < kSheetColumns; ++c) widths[c] = util::TabWriter::width(kHeaders[c]);
  for (const auto& packed : rows) {
    const DeviceRow row = packed.unpack();
    forEachSheetRow(row, onlyMaster, [&](const SheetRow& cells) {
      for (int c = 0; c < kSheetColumns; ++c)
        widths[c] = std::max(widths[c], sheetCellWidth(cells[c]));
    });
  }

  auto temp = util::PendingFile::createBeside(fileName, ".zuvedur-workbook-");
  if (!temp) return util::fail(saveError(fileName, temp.error().text));

  // Nothing is logged while the library works (see LibraryMessagesSilenced).
  auto closed = writeWorkbook(rows, temp->path(), fileName, widths, onlyMaster);
  if (!closed) return closed;

  // A new workbook is a file like the others the tool writes (0644 under the
  // umask); one replaced keeps the mode it was given.
  struct stat existing {};
  const mode_t mode =
      ::stat(fileName.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : util::umasked(0644);
  if (kind->contentType != kSheetContentType) {
    auto bytes = util::readFile(temp->path());
    if (!bytes) return util::fail(saveError(fileName, bytes.error().text));
    auto retyped = withContentType(*bytes, kSheetContentType, kind->contentType);
    if (!retyped) return util::fail(saveError(fileName, retyped.error().text));
    bytes->clear();
    if (auto written = temp->replaceContent(*retyped); !written) {
      return util::fail(saveError(fileName, written.error().text));
    }
  }
  // A stop request while the workbook was written keeps the earlier file.
  if (util::interruptRequested()) {
    return util::fail(
        saveError(fileName, util::goSprintf("interrupted by %s", util::interruptSignalName())));
  }
  if (auto committed = temp->commit(mode); !committed) {
    return util::fail(saveError(fileName, committed.error().text));
  }
  return {};
}

}  // namespace orvcli
