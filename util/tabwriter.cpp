#include "util/tabwriter.hpp"

#include <algorithm>
#include <span>
#include <sstream>
#include <utility>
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

// A kept cell that is this byte alone stands for the cell above it; a cell
// of the text that begins with it is kept with one more in front.
constexpr char kSame = '\x01';

// Calls `cell(column, text)` for every padded cell and `last(text)` for the
// last field of every line of the kept text; the line feed itself is not
// passed. `above` holds the cells of the line before, across calls.
template <class Cell, class Last>
void forEachField(std::string_view text, std::vector<std::string_view>& above, Cell cell,
                  Last last) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    bool hasNewline = end != std::string_view::npos;
    if (!hasNewline) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    std::size_t column = 0;
    std::size_t start = 0;
    for (;; ++column) {
      const std::size_t tab = line.find('\t', start);
      std::string_view field = line.substr(start, tab == line.npos ? line.npos : tab - start);
      if (field.size() == 1 && field[0] == kSame) {
        field = column < above.size() ? above[column] : std::string_view();
      } else if (!field.empty() && field[0] == kSame) {
        field.remove_prefix(1);
      }
      if (column < above.size()) {
        above[column] = field;
      } else {
        above.push_back(field);
      }
      if (tab == line.npos) {
        above.resize(column + 1);
        last(field, hasNewline);
        break;
      }
      cell(column, field);
      start = tab + 1;
    }
    pos = hasNewline ? end + 1 : end;
  }
}

}  // namespace

std::size_t TabWriter::width(std::string_view text) {
  // Most cells are ASCII: one code point per byte, found without decoding.
  unsigned char bits = 0;
  for (const char c : text) bits |= static_cast<unsigned char>(c);
  return bits < 0x80 ? text.size() : codePointCount(text);
}

namespace {

// Lays out the text (the concatenation of `chunks`, each ending at a line
// end except perhaps the last) with the columns' `widths` (widest cell plus
// the padding) and hands the result to `sink` in pieces.
template <class Sink>
void layOut(std::span<const std::string> chunks, std::vector<std::size_t> widths, Sink sink) {
  for (auto& width : widths) width = (width + kTabWidth - 1) / kTabWidth * kTabWidth;

  std::vector<std::string_view> above;
  std::string out;
  out.reserve(kPieceBytes);
  for (const auto& text : chunks)
    forEachField(
        text, above,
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
  std::ostringstream out;
  TabWriter writer(out);
  writer.write(text);
  writer.flush();
  return std::move(out).str();
}

void TabWriter::keepWholeLines() {
  const std::string_view text = line_;
  std::size_t pos = 0;
  for (std::size_t end; (end = text.find('\n', pos)) != text.npos; pos = end + 1) {
    keep(text.substr(pos, end - pos), true);
  }
  line_.erase(0, pos);
}

void TabWriter::keep(std::string_view line, bool newline) {
  std::size_t column = 0;
  for (std::size_t start = 0;; ++column) {
    const std::size_t tab = line.find('\t', start);
    const std::string_view cell = line.substr(start, tab == line.npos ? line.npos : tab - start);
    keepCell(column, cell, tab == line.npos);
    if (tab == line.npos) break;
    chunks_.back() += '\t';
    start = tab + 1;
  }
  endKeptLine(column + 1, newline);
}

void TabWriter::keepCell(std::size_t column, std::string_view cell, bool last) {
  std::string& kept = chunks_.back();
  const bool known = column < above_.size();
  // Until this line's end, above_ is as long as the line before it.
  const bool aboveWasCell = column + 1 < above_.size();
  if (known && cell.size() > 1 && above_[column] == cell) {
    kept += kSame;
    // The same cell, a cell above too, already counted in its column.
    if (aboveWasCell) return;
  } else {
    if (!cell.empty() && cell[0] == kSame) kept += kSame;
    kept.append(cell);
    if (known) {
      above_[column].assign(cell);
    } else {
      above_.emplace_back(cell);
    }
  }
  if (last) return;
  if (column >= widths_.size()) widths_.resize(column + 1, 0);
  widths_[column] = std::max(widths_[column], width(cell) + kPadding);
}

void TabWriter::endKeptLine(std::size_t fields, bool newline) {
  above_.resize(fields);
  std::string& kept = chunks_.back();
  if (newline) kept += '\n';
  if (kept.size() + kLineReserve >= kChunkBytes) chunks_.emplace_back().reserve(kChunkBytes);
}

namespace {

// Whether `cell` is one cell of one line as it is.
bool isPlainCell(std::string_view cell) {
  // Without an early exit, so that the loop works on many bytes at a time.
  bool special = false;
  for (const char c : cell) special |= (c == '\t') | (c == '\n');
  return !special;
}

}  // namespace

void TabWriter::writeRow(std::span<const std::string_view> cells) {
  const bool direct =
      line_.empty() && !cells.empty() && std::all_of(cells.begin(), cells.end(), isPlainCell);
  if (!direct) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line_ += '\t';
      line_.append(cells[i]);
    }
    write("\n");
    return;
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const bool last = i + 1 == cells.size();
    keepCell(i, cells[i], last);
    if (!last) chunks_.back() += '\t';
  }
  endKeptLine(cells.size(), true);
}

void TabWriter::flush() {
  if (!line_.empty()) keep(line_, false);
  layOut(chunks_, std::move(widths_), [&](std::string_view piece) {
    out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  });
  out_.flush();
  chunks_.assign(1, std::string());
  line_.clear();
  above_.clear();
  widths_.clear();
}

}  // namespace util
