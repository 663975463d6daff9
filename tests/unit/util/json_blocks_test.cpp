/*
 * Holds two JSON block classifiers to a plain model that works out the masks byte by byte. Random
 * texts go through the model, classify and classifyBytewise from the same start state, and masks
 * and end states must agree. A second test cuts one text at each offset and requires the state
 * handed from piece to piece to end as it does without a cut.
 */
#include "util/json_blocks.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using util::json_blocks::Masks;
using util::json_blocks::State;

// The masks worked out one byte at a time from what each byte means.
std::vector<Masks> expectedMasks(const std::string& text, State& state) {
  // Rounds up to whole blocks of 64 bytes: 65 bytes give two blocks, an empty text none.
  std::vector<Masks> out((text.size() + 63) / 64);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    Masks& masks = out[i / 64];
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c < 0x20) masks.special |= bit;
    if (c == ',') masks.comma |= bit;
    if (c == ':') masks.colon |= bit;
    if (c == '{') masks.openBrace |= bit;
    if (c == '}') masks.closeBrace |= bit;
    // `]` counts here although it closes; `}` does not.
    if (c == '{' || c == '[' || c == ']') masks.opening |= bit;
    if (c >= '0' && c <= '9') masks.digit |= bit;
    if (c == '0') masks.zero |= bit;
    if (c == '-') masks.minus |= bit;
    if (c >= 'a' && c <= 'z') masks.letter |= bit;
    if (std::string_view("\"\\{}[],:-0123456789abcdefghijklmnopqrstuvwxyz").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      masks.known |= bit;
    }
    // The byte after a backslash is neither a quote nor an escape.
    const bool escaped = state.escaped;
    // Only an unescaped backslash escapes, so in a run of them every second one is plain.
    state.escaped = !escaped && c == '\\';
    if (!escaped && c == '"') {
      masks.quote |= bit;
      // Flipped before the tests below, so an opening quote counts as inside and a closing one
      // does not: `"a"` sets bits 0 and 1 but not 2.
      state.inString = !state.inString;
    }
    // Texts from their opening quote up to their last byte.
    if (state.inString) masks.inside |= bit;
    if (!state.inString && (c == '{' || c == '}' || c == '[' || c == ']' || c == ',')) {
      masks.structural |= bit;
    }
  }
  return out;
}

// Texts of the bytes that matter, in runs that cross the blocks' edges.
std::string randomText(std::mt19937& random, std::size_t size) {
  // '`' and '{' border a to z, '/' and ':' border 0 to 9, so a range that is off by one shows.
  static const char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', 'a', 'z', '`', '{', '0', '9', '/',
                                '-', 'Z', ' ', '\n', '\x01', '\x7f', '\xff'};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kBytes - 1);
  std::string text;
  while (text.size() < size) text.append(1 + random() % 5, kBytes[pick(random)]);
  text.resize(size);
  return text;
}

TEST(JsonBlocks, MasksAreWhatEachByteMeans) {
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    const std::string text = randomText(random, random() % 300);
    const State start{random() % 2 == 0, random() % 2 == 0};
    State expectedEnd = start;
    const std::vector<Masks> expected = expectedMasks(text, expectedEnd);
    State wideEnd = start;
    State bytewiseEnd = start;
    std::vector<Masks> wide;
    std::vector<Masks> bytewise;
    util::json_blocks::classify(text.data(), text.size(), wideEnd, wide);
    util::json_blocks::classifyBytewise(text.data(), text.size(), bytewiseEnd, bytewise);
    EXPECT_EQ(wide, expected) << round;
    EXPECT_EQ(bytewise, expected) << round;
    EXPECT_EQ(wideEnd, expectedEnd) << round;
    EXPECT_EQ(bytewiseEnd, expectedEnd) << round;
  }
}

TEST(JsonBlocks, StateCarriesAcrossCuts) {
  const std::string text = R"({"a\\":"x\"y,[",)" + std::string(60, 'z') + R"("\\\"[",[1]})";
  State whole;
  std::vector<Masks> masks;
  util::json_blocks::classify(text.data(), text.size(), whole, masks);
  // Cut 4 ends the first piece on a backslash; without the carried flag the next backslash would
  // escape the quote after it and leave the string open.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    State state;
    util::json_blocks::classify(text.data(), cut, state, masks);
    util::json_blocks::classify(text.data() + cut, text.size() - cut, state, masks);
    EXPECT_EQ(state, whole) << cut;
  }
  EXPECT_EQ(whole, State{});
}

}  // namespace
