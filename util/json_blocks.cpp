/*
 * Turns JSON text into bit masks, one set per 64-byte block, in which bit i describes byte i of
 * the block. Each block is first classified byte by byte into a Raw, with AVX2 where the processor
 * has it and a plain loop elsewhere; masksOf then works out which quotes are escaped and which
 * bytes lie inside strings. Those two facts cross block borders through State, so blocks, and
 * successive pieces of one text, must be passed in order with the same State.
 */
#include "util/json_blocks.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Only the functions marked with the avx2 target use those instructions, so the rest of the
// program still runs on an x86 processor without them; wide() makes the choice at run time.
#define UTIL_JSON_BLOCKS_WIDE 1
#endif

namespace util::json_blocks {

namespace {

// The bytes of one block, each kind as a mask.
struct Raw {
  std::uint64_t backslash = 0, quote = 0, control = 0, structural = 0;
  // `opening` holds '{', '[' and also ']', but not '}'; `structural` holds all four brackets and
  // the comma, but not the colon. Both ways of filling a Raw must keep to these sets.
  std::uint64_t comma = 0, colon = 0, openBrace = 0, closeBrace = 0, opening = 0;
  std::uint64_t digit = 0, zero = 0, minus = 0, letter = 0;
};

// The bytes a backslash makes part of an escape (the one after each
// backslash that is not itself escaped), carried across blocks.
std::uint64_t escapedOf(std::uint64_t backslash, bool& escaped) {
  std::uint64_t out = 0;
  // The previous block ended in an unescaped backslash, so the first byte here is escaped. If it
  // is a backslash itself, it must not start another escape, hence its removal.
  if (escaped) {
    out = 1;
    backslash &= ~std::uint64_t{1};
  }
  escaped = false;
  while (backslash != 0) {
    // Takes the lowest backslash left, marks the byte after it and drops both. With backslashes at
    // bits 3, 4 and 5, bit 3 escapes 4, then bit 5 escapes 6, so a quote at bit 6 is text and not
    // the end of the string.
    const std::uint64_t bit = backslash & -backslash;
    // The escaped byte is the first one of the next block, out of reach of the shift, so it is
    // handed on through `escaped`.
    if (bit == std::uint64_t{1} << 63) {
      escaped = true;
      break;
    }
    out |= bit << 1;
    backslash &= ~(bit | bit << 1);
  }
  return out;
}

// Bit i set when an odd number of bits at or below i are.
std::uint64_t prefixXor(std::uint64_t bits) {
  // Each step doubles the span whose parity a bit holds: two bits after the first, all 64 after
  // the last. Quotes at bits 2 and 5 give bits 2, 3 and 4.
  bits ^= bits << 1;
  bits ^= bits << 2;
  bits ^= bits << 4;
  bits ^= bits << 8;
  bits ^= bits << 16;
  bits ^= bits << 32;
  return bits;
}

// `escaped` receives the bytes that follow a backslash.
Masks masksOf(const Raw& raw, State& state, std::uint64_t& escaped) {
  Masks masks;
  // Most of the work is skipped when the block has no backslash and none is pending. The pending
  // flag must be tested too, or an escape across the border would be lost.
  escaped = raw.backslash == 0 && !state.escaped ? 0 : escapedOf(raw.backslash, state.escaped);
  const std::uint64_t quote = raw.quote & ~escaped;
  // From each opening quote up to the byte before its closing one.
  const std::uint64_t inside = prefixXor(quote) ^ (state.inString ? ~std::uint64_t{0} : 0);
  // The last byte's side of the quotes is where the next block starts: an opening quote at bit 63
  // leaves the string open, a closing one there leaves it closed.
  state.inString = (inside >> 63) != 0;
  masks.quote = quote;
  masks.inside = inside;
  masks.special = raw.backslash | raw.control;
  // Only this mask is cleared of bytes inside strings. The comma, colon, brace, digit and letter
  // masks still include them, so a reader of those must apply `inside` itself.
  masks.structural = raw.structural & ~inside;
  masks.comma = raw.comma;
  masks.colon = raw.colon;
  masks.openBrace = raw.openBrace;
  masks.closeBrace = raw.closeBrace;
  masks.opening = raw.opening;
  masks.digit = raw.digit;
  masks.zero = raw.zero;
  masks.minus = raw.minus;
  masks.letter = raw.letter;
  masks.known = raw.quote | raw.backslash | raw.structural | raw.colon | raw.digit | raw.minus |
                raw.letter;
  return masks;
}

Raw rawBytewise(const unsigned char* in) {
  Raw raw;
  for (unsigned i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    // Unsigned, so that bytes of multi-byte characters, 0x80 and up, do not count as control
    // characters below.
    const unsigned char c = in[i];
    if (c == '\\') raw.backslash |= bit;
    if (c == '"') raw.quote |= bit;
    if (c < 0x20) raw.control |= bit;
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',') raw.structural |= bit;
    if (c == ',') raw.comma |= bit;
    if (c == ':') raw.colon |= bit;
    if (c == '{') raw.openBrace |= bit;
    if (c == '}') raw.closeBrace |= bit;
    if (c == '{' || c == '[' || c == ']') raw.opening |= bit;
    if (c >= '0' && c <= '9') raw.digit |= bit;
    if (c == '0') raw.zero |= bit;
    if (c == '-') raw.minus |= bit;
    if (c >= 'a' && c <= 'z') raw.letter |= bit;
  }
  return raw;
}

#ifdef UTIL_JSON_BLOCKS_WIDE
__attribute__((target("avx2"))) std::uint64_t maskOf(__m256i low, __m256i high) {
  // Each half goes through a 32-bit unsigned type first: movemask returns an int, and a set bit 31
  // would otherwise spread over the upper half when widened.
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
}

__attribute__((target("avx2"))) std::uint64_t equal(__m256i a, __m256i b, char c) {
  const __m256i v = _mm256_set1_epi8(c);
  return maskOf(_mm256_cmpeq_epi8(a, v), _mm256_cmpeq_epi8(b, v));
}

// Bytes from `first` to `first + count - 1`.
__attribute__((target("avx2"))) std::uint64_t inRange(__m256i a, __m256i b, char first, char count) {
  // AVX2 has no unsigned byte comparison, so a minimum that leaves the byte unchanged stands for
  // "at most top". Bytes below `first` wrap round to large values: for digits '5' gives 5 and
  // passes, '/' gives 255 and ':' gives 10, and both fail against 9.
  const __m256i base = _mm256_set1_epi8(first);
  const __m256i top = _mm256_set1_epi8(static_cast<char>(count - 1));
  const __m256i da = _mm256_sub_epi8(a, base);
  const __m256i db = _mm256_sub_epi8(b, base);
  return maskOf(_mm256_cmpeq_epi8(_mm256_min_epu8(da, top), da),
                _mm256_cmpeq_epi8(_mm256_min_epu8(db, top), db));
}

__attribute__((target("avx2"))) Raw rawWide(const unsigned char* in) {
  // Unaligned loads, since the input may start at any address. Exactly 64 bytes are read, so the
  // caller must have that many.
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
  Raw raw;
  raw.backslash = equal(a, b, '\\');
  raw.quote = equal(a, b, '"');
  // Below 0x20: unchanged by an unsigned minimum with 0x1F.
  const __m256i limit = _mm256_set1_epi8(0x1F);
  raw.control = maskOf(_mm256_cmpeq_epi8(_mm256_min_epu8(a, limit), a),
                       _mm256_cmpeq_epi8(_mm256_min_epu8(b, limit), b));
  const std::uint64_t openBrace = equal(a, b, '{');
  raw.openBrace = openBrace;
  const std::uint64_t openBracket = equal(a, b, '[');
  const std::uint64_t closeBracket = equal(a, b, ']');
  raw.comma = equal(a, b, ',');
  raw.closeBrace = equal(a, b, '}');
  raw.structural = openBrace | raw.closeBrace | openBracket | closeBracket | raw.comma;
  raw.opening = openBrace | openBracket | closeBracket;
  raw.colon = equal(a, b, ':');
  raw.zero = equal(a, b, '0');
  raw.minus = equal(a, b, '-');
  raw.digit = inRange(a, b, '0', 10);
  raw.letter = inRange(a, b, 'a', 26);
  return raw;
}

bool detectWide() { return __builtin_cpu_supports("avx2"); }
#else
// Keeps classify the same on other processors; detectWide returns false there, so this is not
// chosen.
Raw rawWide(const unsigned char* in) { return rawBytewise(in); }
bool detectWide() { return false; }
#endif

template <Raw (*RawOf)(const unsigned char*)>
void classifyWith(const char* in, std::size_t size, State& state, std::vector<Masks>& out) {
  // Rounds up to whole blocks: 130 bytes give three, an empty input none, and then the state is
  // left as it was.
  out.resize((size + 63) / 64);
  const auto* bytes = reinterpret_cast<const unsigned char*>(in);
  std::size_t block = 0;
  std::uint64_t escaped = 0;
  for (; (block + 1) * 64 <= size; ++block) {
    out[block] = masksOf(RawOf(bytes + block * 64), state, escaped);
  }
  if (block * 64 < size) {
    // The rest is copied into a padded block, so nothing is read past the end of the input. Spaces
    // set no mask of their own and hold no quote, so the string state at bit 63 is still that of
    // the last real byte.
    const std::size_t used = size - block * 64;
    unsigned char tail[64];
    std::memset(tail, ' ', sizeof tail);
    std::memcpy(tail, bytes + block * 64, used);
    out[block] = masksOf(RawOf(tail), state, escaped);
    // A string still open at the end would also cover the padding, so those bits are cleared.
    // `used` is between 1 and 63 here, which keeps the shift defined.
    out[block].inside &= ~(~std::uint64_t{0} << used);
    // The padding is not text: whether its first byte would be escaped is
    // what the next call needs.
    state.escaped = (escaped >> used) & 1;
  }
}

}  // namespace

bool wide() {
  // The processor is asked once, on the first call; initialisation of a local static is
  // thread-safe.
  static const bool available = detectWide();
  return available;
}

void classify(const char* in, std::size_t size, State& state, std::vector<Masks>& out) {
  if (wide()) {
    classifyWith<rawWide>(in, size, state, out);
  } else {
    classifyWith<rawBytewise>(in, size, state, out);
  }
}

// Gives the same masks and state as classify without AVX2, whatever the processor offers.
void classifyBytewise(const char* in, std::size_t size, State& state, std::vector<Masks>& out) {
  classifyWith<rawBytewise>(in, size, state, out);
}

}  // namespace util::json_blocks
