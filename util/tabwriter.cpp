#include "util/tabwriter.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "util/utf8.hpp"

namespace util {

namespace {

constexpr std::size_t kTabWidth = 8;
constexpr std::size_t kPadding = 1;
// The laid-out text leaves in pieces of about this size, each built in one
// buffer allocated once: a piece is handed over before a line of up to
// kLongLine bytes could make it grow.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kLongLine = 4 * 1024;

// Calls `cell(column, text)` for every padded cell and `last(text)` for the
// last field of every line; the line feed itself is not passed.
template <class Cell, class Last>
void forEachField(std::string_view text, Cell cell, Last last) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    bool hasNewline = end != std::string_view::npos;
    if (!hasNewline) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    std::size_t column = 0;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string_view::npos;
         start = tab + 1) {
      cell(column++, line.substr(start, tab - start));
    }
    last(line.substr(start), hasNewline);
    pos = hasNewline ? end + 1 : end;
  }
}

}  // namespace

std::size_t TabWriter::width(std::string_view text) { return codePointCount(text); }

namespace {

// Lays out the text (the concatenation of `chunks`, each ending at a line
// end except perhaps the last) and hands the result to `sink` in pieces.
template <class Sink>
void layOut(std::span<const std::string> chunks, Sink sink) {
  std::vector<std::size_t> widths;
  for (const auto& text : chunks) {
    forEachField(
        text,
        [&](std::size_t column, std::string_view cell) {
          if (column >= widths.size()) widths.resize(column + 1, 0);
          widths[column] = std::max(widths[column], TabWriter::width(cell) + kPadding);
        },
        [](std::string_view, bool) {});
  }
  for (auto& width : widths) width = (width + kTabWidth - 1) / kTabWidth * kTabWidth;

  std::string out;
  out.reserve(kPieceBytes);
  for (const auto& text : chunks)
    forEachField(
        text,
        [&](std::size_t column, std::string_view cell) {
          out.append(cell);
          std::size_t cellWidth = TabWriter::width(cell);
          out.append((widths[column] - cellWidth + kTabWidth - 1) / kTabWidth, '\t');
        },
        [&](std::string_view field, bool newline) {
          out.append(field);
          if (newline) out += '\n';
          // Hand over whole lines in moderate pieces so that a large table is
          // never held twice in memory.
          if (out.size() + kLongLine >= kPieceBytes) {
            sink(std::string_view(out));
            out.clear();
          }
        });
  if (!out.empty()) sink(std::string_view(out));
}

}  // namespace

std::string TabWriter::format(std::string_view text) {
  std::string out;
  const std::string whole(text);
  layOut(std::span(&whole, 1), [&](std::string_view piece) { out.append(piece); });
  return out;
}

void TabWriter::flush() {
  layOut(chunks_, [&](std::string_view piece) {
    out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  });
  out_.flush();
  chunks_.assign(1, std::string());
}

}  // namespace util
