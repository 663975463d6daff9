// A tab-aligning text writer for tables on a terminal. Text is kept until
// flush(); then each column is padded with TAB characters so that the next
// column starts at the same tab stop on every line.
//
// Layout: a line is split at TAB characters; every field but the last of a
// line is a cell of its column. A column's width is the largest cell width
// (in code points) plus one, rounded up to a multiple of 8. A cell is written
// followed by ceil((width - cellWidth) / 8) TABs, at least one; the last
// field of a line is written as it is, followed by the line feed. Text after
// the last line feed counts as a line of its own.
//
// Until flush() a cell equal to the one above it in its column (a listing's
// ADOM, version, or the same device's second row) is kept as one byte, so
// that the kept text is about three quarters of the table's.
#pragma once

#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

class TabWriter {
 public:
  // `out` must outlive the writer; nothing is written to it before flush().
  explicit TabWriter(std::ostream& out) : out_(out) { chunks_.back().reserve(kChunkBytes); }

  void write(std::string_view text) {
    line_.append(text);
    keepLines();
  }
  // Appends each piece in order; a convenience for building one line.
  template <class... Pieces>
  void writeAll(const Pieces&... pieces) {
    (line_.append(std::string_view(pieces)), ...);
    keepLines();
  }

  // Writes one line of `cells` (joined by TABs, ended by a line feed): the
  // same as write() of that line, without building it first.
  void writeRow(std::span<const std::string_view> cells);

  // Lays out and writes everything written so far to the stream (in pieces
  // of whole lines), flushes the stream, then starts empty again.
  void flush();

  // The laid-out text of `text`, as flush() would write it.
  static std::string format(std::string_view text);

  // Number of code points of a UTF-8 text; a byte that is not part of a valid
  // sequence counts as one.
  static std::size_t width(std::string_view text);

 private:
  // Moves the whole lines of line_ into the chunks.
  void keepLines() {
    if (line_.find('\n') != std::string::npos) keepWholeLines();
  }
  void keepWholeLines();
  // Keeps one line (without its line feed), a cell that repeats the one
  // above it in its column as one byte.
  void keep(std::string_view line, bool newline);
  // Keeps the cell of `column`; `last`: the line's last field, which sets no
  // width.
  void keepCell(std::size_t column, std::string_view cell, bool last);
  // Ends the line kept last, of `fields` fields.
  void endKeptLine(std::size_t fields, bool newline);

  // The text is kept in chunks that end at line ends, so that a large table
  // grows without copying (and briefly doubling) one big buffer.
  // Each chunk is allocated once at its full size and closed a little before
  // it is full, so that most lines fit without the string growing.
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  static constexpr std::size_t kLineReserve = 1024;

  std::ostream& out_;
  std::vector<std::string> chunks_ = std::vector<std::string>(1);
  std::string line_;                // the line being written
  std::vector<std::string> above_;  // the cells of the last line kept
  // Each column's width so far (widest cell plus the padding), taken as the
  // cells are kept: the layout needs no pass of its own to find them.
  std::vector<std::size_t> widths_;
};

}  // namespace util
