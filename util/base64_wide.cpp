#include "util/base64_wide.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define UTIL_BASE64_WIDE 1
#endif

namespace util::base64_wide {

#ifdef UTIL_BASE64_WIDE

namespace {

// Bytes equal to `c`, or strictly between `below` and `above` (signed
// compares: bytes of 0x80 and up are negative, so below every range).
__attribute__((target("avx2"))) __m256i between(__m256i c, char below, char above) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(below)),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(above), c));
}

// The alphabet's ranges, each with what turns its characters into their
// 6-bit values: A-Z 0-25, a-z 26-51, 0-9 52-61, "+" 62, "/" 63.
__attribute__((target("avx2"))) bool valuesOf(__m256i c, __m256i& values) {
  const __m256i upper = between(c, 'A' - 1, 'Z' + 1);
  const __m256i lower = between(c, 'a' - 1, 'z' + 1);
  const __m256i digit = between(c, '0' - 1, '9' + 1);
  const __m256i plus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+'));
  const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
  const __m256i valid = _mm256_or_si256(_mm256_or_si256(upper, lower),
                                        _mm256_or_si256(_mm256_or_si256(digit, plus), slash));
  if (_mm256_movemask_epi8(valid) != -1) return false;
  __m256i shift = _mm256_and_si256(upper, _mm256_set1_epi8(-'A'));
  shift = _mm256_or_si256(shift, _mm256_and_si256(lower, _mm256_set1_epi8(26 - 'a')));
  shift = _mm256_or_si256(shift, _mm256_and_si256(digit, _mm256_set1_epi8(52 - '0')));
  shift = _mm256_or_si256(shift, _mm256_and_si256(plus, _mm256_set1_epi8(62 - '+')));
  shift = _mm256_or_si256(shift, _mm256_and_si256(slash, _mm256_set1_epi8(63 - '/')));
  values = _mm256_add_epi8(c, shift);
  return true;
}

// 32 values (four per 32-bit word, first in the lowest byte) to their 24
// bytes, written exactly.
__attribute__((target("avx2"))) void storeBytes(__m256i values, char* out) {
  // a b c d -> (a << 6 | b), (c << 6 | d) -> a << 18 | b << 12 | c << 6 | d
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  // Each word's three bytes, most significant first, packed per lane...
  const __m256i packed = _mm256_shuffle_epi8(
      words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                              2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  // ...then the lanes' twelve bytes side by side.
  const __m256i joined = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(joined, 1));
}

__attribute__((target("avx2"))) std::size_t decodeAvx2(const char* in, std::size_t size,
                                                        char* out) {
  std::size_t used = 0;
  while (size - used >= 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + used));
    __m256i values;
    if (!valuesOf(c, values)) break;
    storeBytes(values, out);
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
