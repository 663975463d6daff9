#include "orvanelib/inventory/json_skim.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <climits>
#include <cstring>

namespace orvlib::skim {

namespace {

// The parser's own limits.
const std::uint64_t kMaxText = boost::json::string::max_size();
const std::uint64_t kMaxMembers = boost::json::object::max_size();
const std::uint64_t kMaxElements = boost::json::array::max_size();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many digits start at p, up to 16 (the parser's look-ahead).
int leadingDigits(const char* p) {
  int n = 0;
  while (n < 16 && isDigit(p[n])) ++n;
  return n;
}

}  // namespace

// ---- texts

void TextCheck::begin(bool keepStart) {
  state_ = State::Plain;
  keepStart_ = keepStart;
  fits_ = keepStart;
  keptSize_ = 0;
  size_ = 0;
}

void TextCheck::keep(char c) {
  if (!fits_) return;
  if (keptSize_ == kKept || static_cast<unsigned char>(c) >= 0x80) {
    fits_ = false;
    return;
  }
  kept_[keptSize_++] = c;
}

void TextCheck::keepRun(const char* from, const char* to) {
  if (!fits_) return;
  for (; from < to; ++from) keep(*from);
}

Step TextCheck::escape(char c) {
  char decoded = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      decoded = c;
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u':
      state_ = State::Hex;
      hexLeft_ = 4;
      code_ = 0;
      return Step::More;
    default:
      return Step::Error;
  }
  keep(decoded);
  ++size_;
  state_ = State::Plain;
  return Step::More;
}

Step TextCheck::hexDigit(char c) {
  const int digit = hexValue(c);
  if (digit < 0) return Step::Error;
  code_ = (code_ << 4) | static_cast<unsigned>(digit);
  if (--hexLeft_ > 0) return Step::More;
  if (state_ == State::PairHex) {
    // code_ holds both halves: the second must be a trailing surrogate.
    const unsigned low = code_ & 0xffff;
    if (low < 0xdc00 || low > 0xdfff) return Step::Error;
    size_ += 4;
    fits_ = false;
    state_ = State::Plain;
    return Step::More;
  }
  if (code_ >= 0xd800 && code_ <= 0xdfff) {
    if (code_ > 0xdbff) return Step::Error;  // a trailing surrogate first
    state_ = State::PairBackslash;
    return Step::More;
  }
  size_ += code_ < 0x80 ? 1 : code_ < 0x800 ? 2 : 3;
  keep(code_ < 0x80 ? static_cast<char>(code_) : '\x80');
  state_ = State::Plain;
  return Step::More;
}

Step TextCheck::feed(const char*& p, const char* end) {
  while (p < end) {
    switch (state_) {
      case State::Plain: {
        const char* stop = plainRun(p, end);
        size_ += static_cast<std::uint64_t>(stop - p);
        if (keepStart_) keepRun(p, stop);
        p = stop;
        if (size_ > kMaxText) return Step::Error;
        if (p == end) return Step::More;
        const char c = *p++;
        if (c == '"') return Step::Done;
        if (c != '\\') return Step::Error;  // a control character
        state_ = State::Escape;
        break;
      }
      case State::Escape:
        if (escape(*p++) == Step::Error) return Step::Error;
        break;
      case State::Hex:
      case State::PairHex:
        if (hexDigit(*p++) == Step::Error) return Step::Error;
        break;
      case State::PairBackslash:
        if (*p++ != '\\') return Step::Error;
        state_ = State::PairU;
        break;
      case State::PairU:
        if (*p++ != 'u') return Step::Error;
        state_ = State::PairHex;
        hexLeft_ = 4;
        break;
    }
  }
  return size_ > kMaxText ? Step::Error : Step::More;
}

// ---- numbers

void NumberCheck::begin(std::size_t room) {
  state_ = State::Sign;
  negative_ = false;
  expNegative_ = false;
  quick_ = room >= 16 + 1 + 16;
  mantissa_ = 0;
  bias_ = 0;
  exp_ = 0;
}

Step NumberCheck::finishExp() {
  if (expNegative_ ? bias_ < INT_MIN + exp_ : bias_ > INT_MAX - exp_) return Step::Error;
  return Step::Done;
}

Step NumberCheck::feed(const char*& p, const char* end) {
  while (p < end) {
    const char c = *p;
    switch (state_) {
      case State::Sign:
        if (c == '-') {
          negative_ = true;
          ++p;
          quick_ = quick_ && end - p >= 16 + 1 + 16;
        }
        state_ = State::First;
        if (quick_) {
          // The parser's route for a number that fits its buffer: up to 16
          // integer digits and 16 fraction digits read at once.
          int intDigits = 0;
          if (p[0] != '0') {
            intDigits = leadingDigits(p);
            if (intDigits == 0) return Step::Error;
            for (int i = 0; i < intDigits; ++i) mantissa_ = mantissa_ * 10 + (p[i] - '0');
            p += intDigits;
            if (intDigits == 16) {
              state_ = State::Int;
              break;
            }
          } else {
            ++p;
          }
          if (*p != '.') {
            if ((*p | 32) == 'e') {
              ++p;
              state_ = State::ExpSign;
              break;
            }
            return Step::Done;
          }
          ++p;
          const int fracDigits = leadingDigits(p);
          if (fracDigits == 0) return Step::Error;
          if (intDigits + fracDigits >= 19) {
            state_ = State::FracFirst;
            break;
          }
          for (int i = 0; i < fracDigits; ++i) mantissa_ = mantissa_ * 10 + (p[i] - '0');
          bias_ -= fracDigits;
          p += fracDigits;
          state_ = State::Frac;
        }
        break;
      case State::First:
        if (c == '0') {
          state_ = State::Point;
        } else if (c >= '1' && c <= '9') {
          mantissa_ = static_cast<std::uint64_t>(c - '0');
          state_ = State::Int;
        } else {
          return Step::Error;
        }
        ++p;
        break;
      case State::Int:
        if (!isDigit(c)) {
          state_ = State::Point;
          break;
        }
        ++p;
        if (negative_ ? mantissa_ > 922337203685477580ULL ||
                            (mantissa_ == 922337203685477580ULL && c > '8')
                      : mantissa_ > 1844674407370955161ULL ||
                            (mantissa_ == 1844674407370955161ULL && c > '5')) {
          ++bias_;
          state_ = State::IntOver;
        } else {
          mantissa_ = mantissa_ * 10 + static_cast<std::uint64_t>(c - '0');
        }
        break;
      case State::IntOver:
        if (isDigit(c)) {
          ++bias_;
        } else if (c == '.') {
          state_ = State::FracFirstOver;
        } else if ((c | 32) == 'e') {
          state_ = State::ExpSign;
        } else {
          return Step::Done;
        }
        ++p;
        break;
      case State::FracFirstOver:
        if (!isDigit(c)) return Step::Error;
        ++p;
        state_ = State::FracOver;
        break;
      case State::FracOver:
        if ((c | 32) == 'e') {
          state_ = State::ExpSign;
        } else if (!isDigit(c)) {
          return Step::Done;
        }
        ++p;
        break;
      case State::Point:
        if (c == '.') {
          state_ = State::FracFirst;
        } else if ((c | 32) == 'e') {
          state_ = State::ExpSign;
        } else {
          return Step::Done;
        }
        ++p;
        break;
      case State::FracFirst:
        if (!isDigit(c)) return Step::Error;
        state_ = State::Frac;
        break;
      case State::Frac:
        if (isDigit(c)) {
          ++p;
          if (mantissa_ <= 9007199254740991ULL) {
            --bias_;
            mantissa_ = mantissa_ * 10 + static_cast<std::uint64_t>(c - '0');
          } else {
            state_ = State::FracOver;
          }
          break;
        }
        if ((c | 32) != 'e') return Step::Done;
        ++p;
        state_ = State::ExpSign;
        break;
      case State::ExpSign:
        if (c == '+' || c == '-') {
          expNegative_ = c == '-';
          ++p;
        }
        state_ = State::ExpFirst;
        break;
      case State::ExpFirst:
        if (!isDigit(c)) return Step::Error;
        exp_ = c - '0';
        ++p;
        state_ = State::Exp;
        break;
      case State::Exp:
        if (!isDigit(c)) return finishExp();
        if (exp_ > 214748364 || (exp_ == 214748364 && c > '7')) return Step::Error;
        exp_ = exp_ * 10 + (c - '0');
        ++p;
        break;
    }
  }
  return Step::More;
}

// ---- any value

void ValueSkipper::begin(std::size_t depthLeft) {
  mode_ = Mode::Value;
  depthLeft_ = std::min(depthLeft, kMaxDepth);
  frames_ = 0;
}

Step ValueSkipper::open(bool array, const char*& p) {
  if (depthLeft_ == 0) return Step::Error;
  --depthLeft_;
  stack_[frames_++] = Frame{array, 0};
  ++p;
  mode_ = array ? Mode::ArrayFirst : Mode::ObjectFirst;
  return Step::More;
}

Step ValueSkipper::close(const char*& p) {
  ++p;
  --frames_;
  ++depthLeft_;
  return ended();
}

Step ValueSkipper::ended() {
  if (frames_ == 0) return Step::Done;
  mode_ = stack_[frames_ - 1].array ? Mode::ArrayAfter : Mode::ObjectAfter;
  return Step::More;
}

Step ValueSkipper::value(const char*& p, const char* end) {
  switch (*p) {
    case '"':
      ++p;
      text_.begin(false);
      mode_ = Mode::Text;
      return Step::More;
    case '{':
      return open(false, p);
    case '[':
      return open(true, p);
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      if (*p != '-' && !isDigit(*p)) return Step::Error;
      number_.begin(static_cast<std::size_t>(end - p));
      mode_ = Mode::Number;
      return Step::More;
  }
  mode_ = Mode::Literal;
  return Step::More;
}

Step ValueSkipper::feed(const char*& p, const char* end) {
  Step step = Step::More;
  while (step == Step::More) {
    if (mode_ >= Mode::ObjectFirst) p = skipSpace(p, end);
    if (p == end) return Step::More;
    switch (mode_) {
      case Mode::Value:
        step = value(p, end);
        break;
      case Mode::Text:
        step = text_.feed(p, end);
        if (step == Step::Done) step = ended();
        break;
      case Mode::Name:
        step = text_.feed(p, end);
        if (step == Step::Done) {
          mode_ = Mode::Colon;
          step = Step::More;
        }
        break;
      case Mode::Number:
        step = number_.feed(p, end);
        if (step == Step::Done) step = ended();
        break;
      case Mode::Literal:
        while (*literal_ != '\0' && p < end) {
          if (*p++ != *literal_++) return Step::Error;
        }
        if (*literal_ != '\0') return Step::More;
        step = ended();
        break;
      case Mode::ObjectFirst:
        if (*p == '}') {
          step = close(p);
          break;
        }
        [[fallthrough]];
      case Mode::ObjectName:
        if (*p != '"' || ++stack_[frames_ - 1].count > kMaxMembers) return Step::Error;
        ++p;
        text_.begin(false);
        mode_ = Mode::Name;
        break;
      case Mode::Colon:
        if (*p++ != ':') return Step::Error;
        mode_ = Mode::MemberValue;
        break;
      case Mode::MemberValue:
        step = value(p, end);
        break;
      case Mode::ObjectAfter:
        if (*p == '}') {
          step = close(p);
        } else if (*p++ == ',') {
          mode_ = Mode::ObjectName;
        } else {
          return Step::Error;
        }
        break;
      case Mode::ArrayFirst:
        if (*p == ']') {
          step = close(p);
          break;
        }
        [[fallthrough]];
      case Mode::ArrayValue:
        if (++stack_[frames_ - 1].count > kMaxElements) return Step::Error;
        step = value(p, end);
        break;
      case Mode::ArrayAfter:
        if (*p == ']') {
          step = close(p);
        } else if (*p++ == ',') {
          mode_ = Mode::ArrayValue;
        } else {
          return Step::Error;
        }
        break;
    }
  }
  return step;
}

// ---- a value in one piece

Whole escapedText(const char* escape, const char* end) {
  TextCheck rest;
  rest.begin(false);
  const Step step = rest.feed(escape, end);
  return {step, escape};
}

namespace {

// A number whose end is in the piece.
Whole wholeNumber(const char* p, const char* end) {
  // The common cases: a short integer, or zero.
  const char* q = p + (*p == '-');
  if (q + 1 < end && *q == '0' && !isDigit(q[1]) && q[1] != '.' && (q[1] | 32) != 'e')
    return {Step::Done, q + 1};
  if (q < end && *q >= '1' && *q <= '9') {
    const char* digits = q;
    while (q < end && isDigit(*q) && q - digits < 18) ++q;
    if (q < end && !isDigit(*q) && *q != '.' && (*q | 32) != 'e') return {Step::Done, q};
  }
  NumberCheck number;
  number.begin(static_cast<std::size_t>(end - p));
  const Step step = number.feed(p, end);
  return {step, p};
}

bool literalAt(const char* p, const char* end, std::string_view word) {
  return static_cast<std::size_t>(end - p) >= word.size() &&
         std::memcmp(p, word.data(), word.size()) == 0;
}

}  // namespace

Whole wholeValue(const char* p, const char* end, std::size_t depthLeft) {
  if (static_cast<std::uint64_t>(end - p) > std::min({kMaxText, kMaxMembers, kMaxElements}))
    return {Step::More, p};
  constexpr std::size_t kMaxOpen = 64;
  bool arrays[kMaxOpen];  // whether each open container is an array
  std::size_t open = 0;
  depthLeft = std::min(depthLeft, kMaxOpen);
  for (;;) {
    // A value at p.
    if (p == end) return {Step::More, p};
    const char c = *p;
    if (c == '"') {
      const Whole text = wholeText(p + 1, end);
      if (text.step != Step::Done) return text;
      p = text.end;
    } else if (c == '{' || c == '[') {
      if (depthLeft == 0) return {Step::Error, p};
      --depthLeft;
      arrays[open++] = c == '[';
      p = skipSpace(p + 1, end);
      if (p == end) return {Step::More, p};
      if (*p == (c == '[' ? ']' : '}')) {
        ++p;
        --open;
        ++depthLeft;
      } else if (c == '[') {
        continue;
      } else {
        goto name;
      }
    } else if (c == '-' || isDigit(c)) {
      const Whole number = wholeNumber(p, end);
      if (number.step != Step::Done) return number;
      p = number.end;
    } else {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (c != word[0]) return {Step::Error, p};
      if (!literalAt(p, end, word)) {
        // A literal cut short by the end, or misspelt: the slow check tells.
        return {static_cast<std::size_t>(end - p) < word.size() ? Step::More : Step::Error, p};
      }
      p += word.size();
    }
    // After a value.
    for (;;) {
      if (open == 0) return {Step::Done, p};
      p = skipSpace(p, end);
      if (p == end) return {Step::More, p};
      const bool array = arrays[open - 1];
      if (*p == (array ? ']' : '}')) {
        ++p;
        --open;
        ++depthLeft;
        continue;
      }
      if (*p != ',') return {Step::Error, p};
      p = skipSpace(p + 1, end);
      if (p == end) return {Step::More, p};
      break;
    }
    if (arrays[open - 1]) continue;
  name:
    // A member's name, its colon and the white space before its value.
    if (*p != '"') return {Step::Error, p};
    {
      const Whole text = wholeText(p + 1, end);
      if (text.step != Step::Done) return text;
      p = skipSpace(text.end, end);
    }
    if (p == end) return {Step::More, p};
    if (*p != ':') return {Step::Error, p};
    p = skipSpace(p + 1, end);
  }
}

}  // namespace orvlib::skim
