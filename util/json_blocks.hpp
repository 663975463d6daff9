// JSON text classified 64 bytes at a time: where its quotes, escapes and
// brackets are, as bit masks (bit i for byte i of the block). Lets a reader
// find the end of a text or of a nested value without looking at every byte.
// The wide step uses AVX2 where the processor has it; the byte-wise step is
// the reference and gives the same masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace util::json_blocks {

// Where the text stands between two calls, so that it may be cut anywhere.
struct State {
  bool inString = false;  // the last quote opened a text
  bool escaped = false;   // the next byte follows an odd run of backslashes
  bool operator==(const State&) const = default;
};

struct Masks {
  std::uint64_t quote = 0;       // quotes that open or close a text (not escaped ones)
  std::uint64_t inside = 0;      // the bytes of texts, from the opening quote on
  std::uint64_t special = 0;     // backslashes and control bytes (below 0x20), anywhere
  std::uint64_t structural = 0;  // { } [ ] and , outside texts
  // Kinds of byte, anywhere (inside texts too):
  std::uint64_t comma = 0, colon = 0, openBrace = 0, closeBrace = 0;
  std::uint64_t opening = 0;  // { [ and ]: where a run of plain members stops
  std::uint64_t digit = 0, zero = 0, minus = 0, letter = 0;  // letter: a to z
  std::uint64_t known = 0;  // any byte of the kinds above, quotes and backslashes
  bool operator==(const Masks&) const = default;
};

// Classifies in[0, size) from `state`, one entry per 64 bytes (the last one
// as if padded with spaces), into `out` (replaced); `state` becomes the state
// after the last byte.
void classify(const char* in, std::size_t size, State& state, std::vector<Masks>& out);

// The same, one byte at a time.
void classifyBytewise(const char* in, std::size_t size, State& state, std::vector<Masks>& out);

// Whether classify() takes the wide step on this processor.
bool wide();

}  // namespace util::json_blocks
