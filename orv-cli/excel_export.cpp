/*
 * Writes the device rows into a workbook that appears under its final name only once it is
 * complete. exportToExcel checks the name, measures the column widths in a first pass over the
 * rows, and writes the sheet to a temporary file in a second pass. When the ending asks for
 * something other than an ordinary workbook, withContentType rebuilds the zip container in memory
 * and writeWhole puts the result back into the temporary file. The last step renames it over the
 * target, so an earlier failure leaves an existing workbook untouched.
 */
#include "orv-cli/excel_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/atomic_file.hpp"
#include "util/tabwriter.hpp"

namespace orvcli {

namespace {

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

// The order has to match the cells that forEachSheetRow hands out, since header, width and cell
// are tied together by column index alone.
constexpr std::array<const char*, kSheetColumns> kHeaders{
    "Device Name", "Platform", "SN",         "IP",         "ADOM",  "Version", "Build",
    "HA Name",     "HA Role",  "Connection", "Authorized", "VDOMs", "#VDOM",   "VDOM List"};

// The shortest text that reads back as the number, without an exponent, as
// a spreadsheet shows a whole number in the general format.
std::string numberText(double value) {
  // The fixed form of a double takes at most 309 digits before the point and fewer than 340
  // characters for the tiniest fractions, so any finite value fits. 12.0 becomes "12".
  char buf[400];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

// "out/list.xlsx" gives "out", "list.xlsx" gives "." and "/list.xlsx" gives "/", where cutting at
// the slash would leave an empty text.
std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string saveError(std::string_view cause) {
  return util::sprintf("impossible to save Excel file: %s", cause);
}

// --- Content type of the main part -----------------------------------------
//
// The writer always declares an ordinary workbook. For the macro-enabled,
// template and add-in endings the declaration in "[Content_Types].xml" is
// changed, which means rebuilding the zip container with that one entry
// replaced (stored uncompressed); every other entry is copied as it is.

std::uint32_t get32(std::string_view b, std::size_t at) {
  // Zip numbers are little-endian: the bytes 50 4b 05 06 read as 0x06054b50. The casts keep a char
  // of 0x80 or above from spreading its sign over the higher bits. The caller makes sure that four
  // bytes are there.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

// Unpacks a deflated entry in a single call, which works because the zip directory tells the
// unpacked size beforehand. Any other resulting size is an error, so no partly filled text is
// returned.
util::Result<std::string> inflateRaw(std::string_view compressed, std::size_t size) {
  std::string out(size, '\0');
  z_stream stream{};
  // The negative window size selects a bare deflate stream, as zip entries hold it, without zlib
  // header and checksum.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return util::fail("cannot read the workbook");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  if (status != Z_STREAM_END || stream.total_out != size) {
    return util::fail("cannot read the workbook");
  }
  return out;
}

// Walks the central directory and builds the new container in two strings: `body` takes the local
// entries and `directory` their central records with new offsets. The end record is added last. A
// container whose signatures or sizes do not fit gives an error.
util::Result<std::string> withContentType(std::string_view zip, std::string_view contentType) {
  const auto bad = [] { return util::fail("unexpected workbook container"); };
  constexpr std::size_t kEndSize = 22;
  if (zip.size() < kEndSize) return bad();
  // The end record may carry a comment of up to 65535 bytes, so the search starts where the record
  // sits without one and goes back byte by byte.
  std::size_t end = zip.size() - kEndSize;
  while (get32(zip, end) != 0x06054b50) {
    if (end == 0 || zip.size() - end > kEndSize + 0xFFFF) return bad();
    --end;
  }
  const std::uint16_t entries = get16(zip, end + 10);
  const std::uint32_t directorySize = get32(zip, end + 12);
  const std::uint32_t directoryStart = get32(zip, end + 16);
  // Added in 64 bits, because a sum wrapped at 32 bits could pass the test.
  if (static_cast<std::uint64_t>(directoryStart) + directorySize > end) return bad();

  std::string body;
  std::string directory;
  std::size_t at = directoryStart;
  for (std::uint16_t i = 0; i < entries; ++i) {
    if (at + 46 > end || get32(zip, at) != 0x02014b50) return bad();
    const std::uint16_t flags = get16(zip, at + 8);
    const std::uint16_t method = get16(zip, at + 10);
    const std::uint32_t compressedSize = get32(zip, at + 20);
    const std::uint32_t size = get32(zip, at + 24);
    const std::size_t nameLength = get16(zip, at + 28);
    const std::size_t entryLength = 46 + nameLength + get16(zip, at + 30) + get16(zip, at + 32);
    const std::uint32_t localStart = get32(zip, at + 42);
    if (at + entryLength > end || localStart + 30 > directoryStart) return bad();
    std::string entry(zip.substr(at, entryLength));
    const std::string_view name = zip.substr(at + 46, nameLength);

    // The local extra field may differ in length from the central one, so the start of the data is
    // computed from the local lengths. A 19-byte name and no extra field give 30 + 19 = 49.
    const std::size_t localHeader = 30 + get16(zip, localStart + 26) + get16(zip, localStart + 28);
    std::size_t localEnd = localStart + localHeader + compressedSize;
    if (flags & 0x8) {  // a data descriptor follows, with or without its signature
      // With localStart 0, a 49-byte header and 300 bytes of data, localEnd goes from 349 to 365
      // with a signature, or to 361 without.
      localEnd += (localEnd + 4 <= zip.size() && get32(zip, localEnd) == 0x08074b50) ? 16 : 12;
    }
    if (localEnd > directoryStart) return bad();
    // Has to come before anything is appended: the size of `body` at this moment is where the
    // entry is going to start.
    put32(entry, 42, static_cast<std::uint32_t>(body.size()));

    if (name == "[Content_Types].xml") {
      std::string_view stored = zip.substr(localStart + localHeader, compressedSize);
      std::string xml;
      if (method == 0) {
        xml = std::string(stored);
      } else if (method == 8) {
        auto inflated = inflateRaw(stored, size);
        if (!inflated) return std::unexpected(inflated.error());
        xml = std::move(*inflated);
      } else {
        return bad();
      }
      auto found = xml.find(kSheetContentType);
      if (found == std::string::npos) return bad();
      xml.replace(found, kSheetContentType.size(), contentType);
      const auto crc = static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(xml.data()), static_cast<uInt>(xml.size())));
      std::string local(zip.substr(localStart, 30));
      // The sizes now stand in the header and no descriptor follows the data, so the bit that
      // announces one is cleared, here and in the central record.
      put16(local, 6, flags & ~0x8);
      put16(local, 8, 0);
      put32(local, 14, crc);
      put32(local, 18, static_cast<std::uint32_t>(xml.size()));
      put32(local, 22, static_cast<std::uint32_t>(xml.size()));
      put16(local, 26, static_cast<std::uint16_t>(nameLength));
      put16(local, 28, 0);
      body += local;
      body += name;
      body += xml;
      put16(entry, 8, flags & ~0x8);
      put16(entry, 10, 0);
      put32(entry, 16, crc);
      put32(entry, 20, static_cast<std::uint32_t>(xml.size()));
      put32(entry, 24, static_cast<std::uint32_t>(xml.size()));
    } else {
      body += zip.substr(localStart, localEnd - localStart);
    }
    directory += entry;
    at += entryLength;
  }
  // The entry counts carry over, as each old entry gave exactly one new record.
  std::string tail(zip.substr(end, kEndSize));
  put32(tail, 12, static_cast<std::uint32_t>(directory.size()));
  put32(tail, 16, static_cast<std::uint32_t>(body.size()));
  put16(tail, 20, 0);  // no comment
  return body + directory + tail;
}

// --- Saving -----------------------------------------------------------------

// Removes the temporary file on every way out unless released.
struct TempFile {
  // Empty while there is nothing to remove: before mkstemp has made the file and after the rename
  // has taken it.
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Replaces the content of an existing file of ours.
util::Result<void> writeWhole(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return util::fail(std::strerror(errno));
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the loop goes on with the rest and repeats a call
    // broken off by a signal.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      return util::fail(std::strerror(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so this result counts too.
  if (::close(fd) != 0) return util::fail(std::strerror(errno));
  return {};
}

mode_t newFileMode() {
  // The mask can be read only by setting another one, so it is put back at once. A mask of 022
  // gives 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0777 & ~mask;
}

}  // namespace

// Measures a number by the text numberText makes of it, so 12 counts two characters.
std::size_t sheetCellWidth(const SheetCell& cell) {
  switch (cell.kind) {
    case SheetCell::Kind::Empty:
      return 0;
    case SheetCell::Kind::Text:
      return util::TabWriter::Width(cell.text);
    case SheetCell::Kind::Number:
      return numberText(cell.number).size();
  }
  return 0;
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
  for (int c = 0; c < kSheetColumns; ++c) widths[c] = util::TabWriter::Width(kHeaders[c]);
  for (const auto& packed : rows) {
    const DeviceRow row = packed.unpack();
    forEachSheetRow(row, onlyMaster, [&](const SheetRow& cells) {
      for (int c = 0; c < kSheetColumns; ++c)
        widths[c] = std::max(widths[c], sheetCellWidth(cells[c]));
    });
  }

  TempFile temp;
  {
    // The target's own directory keeps both names on one file system, without which the final
    // rename could not work. mkstemp replaces the X's inside `pattern`.
    std::string pattern = directoryOf(fileName) + "/.zuvedur-workbook-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return util::fail(saveError(std::strerror(errno)));
    ::close(fd);
    temp.path = pattern;
  }

  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  lxw_workbook* workbook = workbook_new_opt(temp.path.c_str(), &options);
  if (!workbook) return util::fail(saveError(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED)));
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
  for (lxw_col_t c = 0; c < kSheetColumns; ++c) {
    // The writer stores a width as the pixels of that many digits plus a
    // margin; 0.75 less makes the stored width exactly the wanted one.
    worksheet_set_column(sheet, c, c, static_cast<double>(widths[c] + 5) - 0.75, nullptr);
  }
  for (lxw_col_t c = 0; c < kSheetColumns; ++c)
    worksheet_write_string(sheet, 0, c, kHeaders[c], header);

  // Row 0 holds the headers. The count advances with each callback of forEachSheetRow, not with
  // each device.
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

  // The workbook file is put together in this call, so an error such as a full disk can still show
  // up here.
  if (lxw_error closed = workbook_close(workbook); closed != LXW_NO_ERROR) {
    return util::fail(saveError(lxw_strerror(closed)));
  }

  struct stat existing {};
  // Read before the rename replaces the target: an existing workbook hands on its permission bits,
  // and the mask 07777 strips the file type.
  const mode_t mode =
      ::stat(fileName.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode();
  if (kind->contentType != kSheetContentType) {
    auto bytes = util::readFile(temp.path);
    if (!bytes) return util::fail(saveError(bytes.error().text));
    auto retyped = withContentType(*bytes, kind->contentType);
    if (!retyped) return util::fail(saveError(retyped.error().text));
    bytes->clear();
    if (auto written = writeWhole(temp.path, *retyped); !written) {
      return util::fail(saveError(written.error().text));
    }
  }
  // mkstemp gives access to the owner alone, so the mode is set, and before the rename, so that
  // the target never appears with the narrower one.
  if (::chmod(temp.path.c_str(), mode) != 0 || ::rename(temp.path.c_str(), fileName.c_str()) != 0) {
    return util::fail(saveError(std::strerror(errno)));
  }
  temp.path.clear();
  return {};
}

}  // namespace orvcli
