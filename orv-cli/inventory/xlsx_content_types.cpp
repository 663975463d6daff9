#include "orv-cli/inventory/xlsx_content_types.hpp"

#include <zlib.h>

#include <cstdint>

namespace orvcli {

namespace {

// ZIP numbers are little-endian.
std::uint32_t get32(std::string_view b, std::size_t at) {
  // The cast to unsigned char keeps bytes from 0x80 up from sign-extending into the higher bits.
  // Bytes 50 4B 05 06 read as 0x06054b50. Nothing here checks bounds: all four bytes must exist.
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

util::Result<std::string> inflateRaw(std::string_view compressed, std::size_t size) {
  std::string out(size, '\0');
  z_stream stream{};
  // Negative window bits select raw deflate, since ZIP data carries no zlib header.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return util::fail("cannot read the workbook");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  // The buffer has exactly the declared size: longer data fills it without reaching Z_STREAM_END,
  // shorter data fails the total_out test.
  if (status != Z_STREAM_END || stream.total_out != size) {
    return util::fail("cannot read the workbook");
  }
  return out;
}

// What the central directory says of one stored entry.
struct StoredEntry {
  std::uint16_t flags;
  std::uint16_t method;
  std::uint32_t compressedSize;
  std::uint32_t size;
  std::size_t localStart;
  std::size_t localHeader;
  std::string_view name;
};

// The declaration entry `name` (at `localStart`, its local header
// `localHeader` bytes long) rewritten with `from` replaced by `to`, stored
// uncompressed: its local header, name and text appended to `body`, its
// directory `entry` changed to match.
util::Result<void> rewriteDeclaration(std::string_view zip, const StoredEntry& info,
                                      std::string_view from, std::string_view to,
                                      std::string& entry, std::string& body) {
  const auto [flags, method, compressedSize, size, localStart, localHeader, name] = info;
  std::string_view stored = zip.substr(localStart + localHeader, compressedSize);
  std::string xml;
  if (method == 0) {
    xml = std::string(stored);
  } else if (method == 8) {
    auto inflated = inflateRaw(stored, size);
    if (!inflated) return std::unexpected(inflated.error());
    xml = std::move(*inflated);
  } else {
    return util::fail("unexpected workbook container");
  }
  auto found = xml.find(from);
  if (found == std::string::npos) return util::fail("unexpected workbook container");
  xml.replace(found, from.size(), to);
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(xml.data()), static_cast<uInt>(xml.size())));
  std::string local(zip.substr(localStart, 30));
  put16(local, 6, flags & ~0x8);
  put16(local, 8, 0);
  put32(local, 14, crc);
  put32(local, 18, static_cast<std::uint32_t>(xml.size()));
  put32(local, 22, static_cast<std::uint32_t>(xml.size()));
  put16(local, 26, static_cast<std::uint16_t>(name.size()));
  put16(local, 28, 0);
  body += local;
  body += name;
  body += xml;
  put16(entry, 8, flags & ~0x8);
  put16(entry, 10, 0);
  put32(entry, 16, crc);
  put32(entry, 20, static_cast<std::uint32_t>(xml.size()));
  put32(entry, 24, static_cast<std::uint32_t>(xml.size()));
  return {};
}

}  // namespace

util::Result<std::string> withContentType(std::string_view zip, std::string_view from,
                                          std::string_view to) {
  const auto bad = [] { return util::fail("unexpected workbook container"); };
  constexpr std::size_t kEndSize = 22;
  if (zip.size() < kEndSize) return bad();
  std::size_t end = zip.size() - kEndSize;
  while (get32(zip, end) != 0x06054b50) {
    if (end == 0 || zip.size() - end > kEndSize + 0xFFFF) return bad();
    --end;
  }
  const std::uint16_t entries = get16(zip, end + 10);
  const std::uint32_t directorySize = get32(zip, end + 12);
  const std::uint32_t directoryStart = get32(zip, end + 16);
  if (static_cast<std::uint64_t>(directoryStart) + directorySize > end) return bad();

  std::string body;
  std::string directory;
  bool declared = false;  // a container without the declaration is not a workbook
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

    const std::size_t localHeader = 30 + get16(zip, localStart + 26) + get16(zip, localStart + 28);
    std::size_t localEnd = localStart + localHeader + compressedSize;
    if (flags & 0x8) {  // a data descriptor follows, with or without its signature
      localEnd += (localEnd + 4 <= zip.size() && get32(zip, localEnd) == 0x08074b50) ? 16 : 12;
    }
    if (localEnd > directoryStart) return bad();
    put32(entry, 42, static_cast<std::uint32_t>(body.size()));

    if (name == "[Content_Types].xml") {
      auto rewritten = rewriteDeclaration(
          zip, {flags, method, compressedSize, size, localStart, localHeader, name}, from, to,
          entry, body);
      if (!rewritten) return std::unexpected(rewritten.error());
      declared = true;
    } else {
      body += zip.substr(localStart, localEnd - localStart);
    }
    directory += entry;
    at += entryLength;
  }
  if (!declared) return bad();
  std::string tail(zip.substr(end, kEndSize));
  put32(tail, 12, static_cast<std::uint32_t>(directory.size()));
  put32(tail, 16, static_cast<std::uint32_t>(body.size()));
  put16(tail, 20, 0);  // no comment
  return body + directory + tail;
}

}  // namespace orvcli
