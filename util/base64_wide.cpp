#include "util/base64_wide.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define UTIL_BASE64_WIDE 1
#endif

namespace util::base64_wide {

#ifdef UTIL_BASE64_WIDE

namespace {

// A character is looked up by its two halves. The high half's entry names
// its row of the ASCII table by one bit: 1 for 0x2_, 2 for 0x3_, 4 for 0x4_
// and 0x6_, 8 for 0x5_ and 0x7_, 16 for any other. The low half's entry
// holds the rows in which that low half is not in the alphabet (16 always;
// 1 but for "+" and "/"; 2 above "9"; 4 for "@" and "`"; 8 above "Z" and
// "z"). A character is valid when the two share no bit.
#define UTIL_B64_LANE(...) __VA_ARGS__, __VA_ARGS__
__attribute__((target("avx2"))) bool valuesOf(__m256i c, __m256i& values) {
  const __m256i lowTable = _mm256_setr_epi8(
      UTIL_B64_LANE(21, 17, 17, 17, 17, 17, 17, 17, 17, 17, 19, 26, 27, 27, 27, 26));
  const __m256i highTable =
      _mm256_setr_epi8(UTIL_B64_LANE(16, 16, 1, 2, 4, 8, 4, 8, 16, 16, 16, 16, 16, 16, 16, 16));
  // What turns a character into its value, by row: "/" (moved to row 1),
  // "+", digits, A-Z, a-z.
  const __m256i shiftTable =
      _mm256_setr_epi8(UTIL_B64_LANE(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
  const __m256i lowBits = _mm256_shuffle_epi8(lowTable, _mm256_and_si256(c, nibble));
  const __m256i highBits = _mm256_shuffle_epi8(highTable, high);
  if (!_mm256_testz_si256(lowBits, highBits)) return false;
  const __m256i row = _mm256_add_epi8(high, _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/')));
  values = _mm256_add_epi8(c, _mm256_shuffle_epi8(shiftTable, row));
  return true;
}
#undef UTIL_B64_LANE

// 32 values (four per 32-bit word, first in the lowest byte) to their 24
// bytes: twelve at the start of each 128-bit lane.
__attribute__((target("avx2"))) __m256i packBytes(__m256i values) {
  // a b c d -> (a << 6 | b), (c << 6 | d) -> a << 18 | b << 12 | c << 6 | d
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  // Each word's three bytes, most significant first.
  return _mm256_shuffle_epi8(
      words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                              2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
}

// The 24 bytes written exactly.
__attribute__((target("avx2"))) void storeExact(__m256i packed, char* out) {
  const __m256i joined =
      _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(joined, 1));
}

// The 24 bytes and 4 more after them (the next block's place): one shuffle
// fewer than storeExact.
__attribute__((target("avx2"))) void storeLoose(__m256i packed, char* out) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(packed, 1));
}

__attribute__((target("avx2"))) std::size_t decodeAvx2(const char* in, std::size_t size,
                                                       char* out) {
  std::size_t used = 0;
  // Two blocks a step while there are, so that one's loads overlap the
  // other's arithmetic. With three blocks left or more, the room for their
  // bytes (3 per 4 characters) holds the 4 bytes written past these two.
  while (size - used >= 96) {
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + used));
    const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + used + 32));
    __m256i v0;
    __m256i v1;
    if (!valuesOf(c0, v0) || !valuesOf(c1, v1)) break;
    storeLoose(packBytes(v0), out);
    storeLoose(packBytes(v1), out + 24);
    used += 64;
    out += 48;
  }
  while (size - used >= 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + used));
    __m256i values;
    if (!valuesOf(c, values)) break;
    storeExact(packBytes(values), out);
    used += 32;
    out += 24;
  }
  return used;
}

bool detect() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace

bool available() {
  static const bool has = detect();
  return has;
}

std::size_t decode(const char* in, std::size_t size, char* out) {
  return available() ? decodeAvx2(in, size, out) : 0;
}

#else

bool available() { return false; }
std::size_t decode(const char*, std::size_t, char*) { return 0; }

#endif

}  // namespace util::base64_wide
