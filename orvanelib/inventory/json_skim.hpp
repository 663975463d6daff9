// Passing over a JSON value without parsing it into anything: the value is
// checked byte for byte as the client's parser checks it (Boost.JSON with
// invalid UTF-8 allowed inside texts, no comments, no trailing commas, its
// depth and size limits), so that a value passed over is accepted or refused
// exactly as a parsed one would be; the bytes may come in any number of
// pieces.
#pragma once

#include <boost/json/string.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace orvlib::skim {

enum class Step : std::uint8_t {
  More,   // all the input given was read; the value goes on
  Done,   // the value ended; the input pointer is just after it
  Error,  // not JSON
};

// A text, from just after its opening quote. A name's first bytes can be
// kept decoded, so that it can be looked up.
class TextCheck {
 public:
  static constexpr std::size_t kKept = 15;

  void begin(bool keepStart);
  Step feed(const char*& p, const char* end);
  // The decoded text, when it is short and plain ASCII; otherwise a text that
  // matches no name (empty, with decodedFits() false).
  std::string_view decoded() const { return fits_ ? std::string_view(kept_, keptSize_) : ""; }
  bool decodedFits() const { return fits_; }

 private:
  enum class State : std::uint8_t { Plain, Escape, Hex, PairBackslash, PairU, PairHex };
  void keep(char c);
  void keepRun(const char* from, const char* to);
  Step escape(char c);
  Step hexDigit(char c);

  State state_ = State::Plain;
  std::uint8_t hexLeft_ = 0;
  bool keepStart_ = false;
  bool fits_ = true;
  std::uint8_t keptSize_ = 0;
  unsigned code_ = 0;
  std::uint64_t size_ = 0;  // decoded bytes so far
  char kept_[kKept];
};

// A number, from its first byte. It ends at the first byte that cannot go on
// with it (which is not read).
class NumberCheck {
 public:
  // `room` is how many bytes of this piece follow the number's first byte:
  // the parser reads a number that fits in its buffer by another route, which
  // counts the digits of a long fraction differently (the exponent's limit
  // depends on that count).
  void begin(std::size_t room);
  Step feed(const char*& p, const char* end);

 private:
  enum class State : std::uint8_t {
    Sign,
    First,
    Int,
    IntOver,
    FracFirstOver,
    FracOver,
    Point,
    FracFirst,
    Frac,
    ExpSign,
    ExpFirst,
    Exp,
  };
  Step finishExp();

  State state_ = State::Sign;
  bool negative_ = false;
  bool expNegative_ = false;
  bool quick_ = false;  // the parser's in-buffer route for the first digits
  std::uint64_t mantissa_ = 0;
  std::int64_t bias_ = 0;
  std::int64_t exp_ = 0;
};

// Any value, from its first byte (after any white space).
class ValueSkipper {
 public:
  // `depthLeft`: how many more objects or arrays may be opened around the
  // value's own, as the parser counts them at that place.
  void begin(std::size_t depthLeft);
  Step feed(const char*& p, const char* end);

 private:
  enum class Mode : std::uint8_t {
    Value,
    Text,
    Name,
    Number,
    Literal,
    ObjectFirst,
    ObjectName,
    Colon,
    MemberValue,
    ObjectAfter,
    ArrayFirst,
    ArrayValue,
    ArrayAfter,
  };
  static constexpr std::size_t kMaxDepth = 64;
  struct Frame {
    bool array;
    std::uint64_t count;
  };
  Step value(const char*& p, const char* end);
  Step open(bool array, const char*& p);
  Step close(const char*& p);
  Step ended();

  Mode mode_ = Mode::Value;
  std::size_t depthLeft_ = 0;
  std::size_t frames_ = 0;
  Frame stack_[kMaxDepth];
  TextCheck text_;
  NumberCheck number_;
  const char* literal_ = nullptr;  // the rest of true, false or null
};

// The same checks for a value that lies in [p, end), done without keeping
// any state: much faster. More: the value goes on past `end` and nothing was
// judged (start again with the classes above).
struct Whole {
  Step step;
  const char* end;  // Done: just after the value
};
Whole wholeValue(const char* p, const char* end, std::size_t depthLeft);

// The first byte in [p, end) that ends a plain run of a text: a quote, a
// backslash or a control character (bytes that are not UTF-8 are let
// through, as the parser is told to).
inline const char* plainRun(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    if (const int mask = _mm_movemask_epi8(stop))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++p;
  }
  return p;
}

Whole escapedText(const char* escape, const char* end);
inline Whole wholeText(const char* p, const char* end) {
  // Longer than the parser's limit: left to the checks that count.
  if (static_cast<std::size_t>(end - p) > boost::json::string::max_size()) return {Step::More, p};
  const char* stop = plainRun(p, end);
  if (stop == end) return {Step::More, p};
  if (*stop == '"') return {Step::Done, stop + 1};
  if (*stop != '\\') return {Step::Error, stop};
  return escapedText(stop, end);
}

// JSON's white space.
inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

}  // namespace orvlib::skim
