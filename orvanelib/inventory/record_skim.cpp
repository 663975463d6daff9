#include "orvanelib/inventory/record_skim.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace orvlib {

namespace {

// Returned by the value checks instead of a position.
constexpr std::size_t kIncomplete = static_cast<std::size_t>(-1);  // the buffer ends first
constexpr std::size_t kUnsure = static_cast<std::size_t>(-2);      // for the parser to judge

// A member left out must be whole in one buffer: its start is kept across
// pieces up to this size, after which it goes to the parser instead.
constexpr std::size_t kCarryLimit = std::size_t{64} << 10;
// How much of the next piece is joined to a carried member at a time.
constexpr std::size_t kJoinStep = std::size_t{4} << 10;
// Containers inside a value left out, at most: records sit five deep, well
// within the parser's limit of 32 with this.
constexpr unsigned kNesting = 16;

bool isWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t fromBit(std::size_t at) { return ~std::uint64_t{0} << (at % 64); }

// One block's bytes by what they are in a run of plain members, outside
// texts unless said, and only from the run's start on.
struct Kinds {
  std::uint64_t inside = 0;             // texts, from their opening quote (anywhere)
  std::uint64_t open = 0, close = 0;    // the quotes opening and closing texts
  std::uint64_t comma = 0, colon = 0, openBrace = 0, brace = 0, opening = 0;  // brace: "}"
  std::uint64_t digit = 0, zero = 0, minus = 0, letter = 0, scalar = 0;
  std::uint64_t bad = 0;  // escapes and control bytes, and bytes of no kind outside texts
};

Kinds kindsOf(const util::json_blocks::Masks& m) {
  Kinds k;
  k.inside = m.inside;
  k.open = m.quote & m.inside;
  k.close = m.quote & ~m.inside;
  const std::uint64_t out = ~m.inside & ~m.quote;
  k.comma = m.comma & out;
  k.openBrace = m.openBrace & out;
  k.colon = m.colon & out;
  k.brace = m.closeBrace & out;
  k.opening = m.opening & out;
  k.digit = m.digit & out;
  k.zero = m.zero & out;
  k.minus = m.minus & out;
  k.letter = m.letter & out;
  k.scalar = k.digit | k.minus | k.letter;
  k.bad = m.special | (out & ~m.known);
  return k;
}

// Bit i set where bit i - 1 of the bytes is (the previous block's last
// carried in), and where bit i + 1 is (the next block's first).
std::uint64_t after(std::uint64_t bits, std::uint64_t previous) { return bits << 1 | previous >> 63; }
std::uint64_t before(std::uint64_t bits, std::uint64_t next) { return bits >> 1 | next << 63; }

// What breaks the rules of plain members in this block: a member is a name,
// a colon and a text without escapes, a literal or an integer, and members
// follow a "{" or each other with a comma between, without spaces.
// `previous` and `next` are the blocks around; `carry` goes on from block to
// block.
std::uint64_t faultsOf(const Kinds& k, const Kinds& previous, const Kinds& next,
                       std::uint64_t& carry, std::uint64_t& nameOpen, std::uint64_t& nameClose) {
  const std::uint64_t afterComma =
      after(k.comma | k.openBrace, previous.comma | previous.openBrace);
  const std::uint64_t afterColon = after(k.colon, previous.colon);
  const std::uint64_t valueEnd = k.close | k.scalar;
  const std::uint64_t afterValue = after(valueEnd, previous.close | previous.scalar);
  const std::uint64_t beforeSeparator =
      before(k.comma | k.brace, next.comma | next.brace);
  const std::uint64_t beforeColon = before(k.colon, next.colon);
  const std::uint64_t beforeDigit = before(k.digit, next.digit);
  std::uint64_t faults = k.bad;
  faults |= k.open & ~(afterComma | afterColon);
  faults |= k.close & ~(beforeColon | beforeSeparator);
  faults |= k.colon & ~(after(k.close, previous.close) & before(k.open | k.scalar, next.open | next.scalar));
  faults |= (k.comma | k.brace) & ~afterValue;
  faults |= k.comma & ~before(k.open, next.open);
  // Literals and integers, one run of bytes each, right after a colon.
  const std::uint64_t afterScalar = after(k.scalar, previous.scalar);
  faults |= k.scalar & ~afterScalar & ~afterColon;
  faults |= k.scalar & ~before(k.scalar, next.scalar) & ~beforeSeparator;
  faults |= k.minus & (afterScalar | ~beforeDigit);
  faults |= k.zero & after(k.colon | k.minus, previous.colon | previous.minus) & beforeDigit;
  faults |= k.letter & after(k.digit | k.minus, previous.digit | previous.minus);
  faults |= k.digit & after(k.letter, previous.letter);
  // A name is a text after a comma; the quote closing it must come before a
  // colon, and only such a quote may. Adding a name's opening quote to the
  // bits of its text carries to the quote that closes it.
  nameOpen = k.open & afterComma;
  nameClose = k.close & beforeColon;
  std::uint64_t sum = 0;
  const bool overflow = __builtin_add_overflow(k.inside, nameOpen, &sum);
  const bool overflowCarry = __builtin_add_overflow(sum, carry, &sum);
  carry = overflow || overflowCarry ? 1 : 0;
  faults |= ((sum ^ k.inside) & k.close) ^ nameClose;
  return faults;
}

}  // namespace

KeptNames::KeptNames(std::initializer_list<std::string_view> names) : names_(names) {
  for (const std::string_view name : names_) {
    if (!name.empty() && name.size() < 32) {
      firstLetters_[name.size()] |= std::uint32_t{1} << (static_cast<unsigned char>(name[0]) & 31);
    }
  }
}

bool RecordSkim::write(std::string_view piece) {
  std::size_t at = 0;
  while (!failed_ && at < piece.size()) {
    if (carry_.empty()) {
      run(piece.data() + at, piece.size() - at);
      at = piece.size();
      continue;
    }
    const std::size_t take = std::min(piece.size() - at, kJoinStep);
    joined_.assign(carry_);
    joined_.append(piece.data() + at, take);
    carry_.clear();
    run(joined_.data(), joined_.size());
    at += take;
  }
  flush();
  return !failed_;
}

void RecordSkim::run(const char* data, std::size_t size) {
  data_ = data;
  size_ = size;
  // A member starts outside any text.
  util::json_blocks::State state = mode_ == Mode::Member ? util::json_blocks::State{} : state_;
  util::json_blocks::classify(data, size, state, masks_);
  markRuns();
  std::size_t at = 0;
  while (!failed_ && at < size) {
    switch (mode_) {
      case Mode::Outside:
        at = outside(at);
        break;
      case Mode::Verbatim:
        at = verbatim(at);
        break;
      case Mode::Member:
        at = member(at);
        break;
    }
  }
  state_ = state;
}

std::size_t RecordSkim::outside(std::size_t at) {
  for (std::size_t i = nextStructural(at); i < size_; i = nextStructural(i + 1)) {
    if (data_[i] != '{') continue;
    if (enter(i, at)) return i + 1;
    if (failed_) return size_;
    at = i + 1;
  }
  out_.append(data_ + at, size_ - at);
  return size_;
}

// Hands on everything up to the "{" at `brace` and asks the target about the
// object it opens (only the parser knows where the records are).
bool RecordSkim::enter(std::size_t brace, std::size_t from) {
  out_.append(data_ + from, brace + 1 - from);
  flush();
  if (failed_) return false;
  const KeptNames* kept = target_.opened();
  if (kept == nullptr) return false;
  frames_.push_back(Frame{kept, depth_});
  mode_ = Mode::Member;
  return true;
}

std::size_t RecordSkim::verbatim(std::size_t at) {
  for (std::size_t i = nextStructural(at); i < size_; i = nextStructural(i + 1)) {
    const char c = data_[i];
    if (c == '{') {
      if (enter(i, at)) return i + 1;
      if (failed_) return size_;
      at = i + 1;
      ++depth_;
    } else if (c == '[') {
      ++depth_;
    } else if (depth_ > 0) {
      if (c != ',') --depth_;
    } else if (c == ',') {
      out_.append(data_ + at, i - at);
      mode_ = Mode::Member;
      frames_.back().afterBrace = false;
      return i + 1;
    } else if (c == '}') {
      out_.append(data_ + at, i - at);
      return closeObject(i + 1);
    } else {
      return fail();  // a bracket closing the object
    }
  }
  out_.append(data_ + at, size_ - at);
  return size_;
}

std::size_t RecordSkim::closeObject(std::size_t after) {
  out_ += '}';
  const std::size_t depth = frames_.back().depth;
  frames_.pop_back();
  mode_ = frames_.empty() ? Mode::Outside : Mode::Verbatim;
  depth_ = depth;
  return after;
}

// The members from `at` on, while they are left out; one that is kept or
// not plain is handed on whole.
std::size_t RecordSkim::member(std::size_t at) {
  Frame& frame = frames_.back();
  for (;;) {
    std::size_t i = skipWs(at);
    if (i == size_) return size_;
    if (data_[i] != '"') {
      if (data_[i] == '}' && frame.afterBrace) return closeObject(i + 1);
      return fail();  // not a name, or a brace after a comma
    }
    bool closed = false;
    const std::size_t key = flatRun(i, frame.kept, closed);
    if (closed) return closeObject(key);
    if (key != i) frame.afterBrace = false;
    const std::size_t close = nextStop(key + 1);
    if (close == size_) return carryFrom(key);
    if (data_[close] != '"' ||
        frame.kept->has(std::string_view(data_ + key + 1, close - key - 1))) {
      return verbatimFrom(key);
    }
    i = skipWs(close + 1);
    if (i == size_) return carryFrom(key);
    if (data_[i] != ':') return fail();
    const std::size_t end = skipValue(skipWs(i + 1), 0);
    if (end == kIncomplete) return carryFrom(key);
    if (end == kUnsure) return verbatimFrom(key);
    i = skipWs(end);
    if (i == size_) return carryFrom(key);
    if (data_[i] == '}') return closeObject(i + 1);
    if (data_[i] != ',') return fail();
    frame.afterBrace = false;
    at = i + 1;
  }
}

// Where runs of plain members stop, for the whole buffer: the bytes that
// break their rules, the "{", "[" and "]" of values that are not flat, and
// the "}" that ends an object; and where their names open.
void RecordSkim::markRuns() {
  const std::size_t blocks = masks_.size();
  stops_.resize(blocks);
  ends_.resize(blocks);
  nameOpen_.resize(blocks);
  nameClose_.resize(blocks);
  Kinds previous;
  Kinds current = blocks > 0 ? kindsOf(masks_[0]) : Kinds{};
  std::uint64_t carry = 0;
  for (std::size_t block = 0; block < blocks; ++block) {
    const Kinds next = block + 1 < blocks ? kindsOf(masks_[block + 1]) : Kinds{};
    std::uint64_t faults =
        faultsOf(current, previous, next, carry, nameOpen_[block], nameClose_[block]);
    for (std::uint64_t words = current.letter & ~after(current.scalar, previous.scalar);
         words != 0; words &= words - 1) {
      if (!isLiteral(block * 64 + std::countr_zero(words))) faults |= words & -words;
    }
    // Past the buffer's end, the padding is of no kind: a fault.
    stops_[block] = faults | current.opening | current.brace;
    ends_[block] = current.brace & ~faults;
    previous = current;
    current = next;
  }
}

// The members from `at` (where one starts) that are plain: returns where the
// first member that is not, or whose name is kept, starts; or, with
// `closed`, the end of the object when all are plain up to its "}".
std::size_t RecordSkim::flatRun(std::size_t at, const KeptNames* kept, bool& closed) const {
  closed = false;
  if (at >= size_ || data_[at] != '"') return at;
  // The first stop after the member's opening quote (which is a fault when
  // the member does not follow a "{" or a comma directly).
  std::size_t block = at / 64;
  std::uint64_t bits = stops_[block] & fromBit(at);
  while (bits == 0 && block + 1 < stops_.size()) bits = stops_[++block];
  if (bits == 0) return at;
  const std::size_t stop = block * 64 + std::countr_zero(bits);
  // Before the stop, names open and close in turn.
  if (kept != nullptr) {
    std::size_t closeBlock = at / 64;
    std::uint64_t closes = nameClose_[closeBlock] & fromBit(at);
    for (std::size_t b = at / 64; b <= block; ++b) {
      for (std::uint64_t opens = nameOpen_[b] & fromBit(b == at / 64 ? at : 0); opens != 0;
           opens &= opens - 1) {
        const std::size_t open = b * 64 + std::countr_zero(opens);
        if (open >= stop) break;
        while (closes == 0 && closeBlock < block) closes = nameClose_[++closeBlock];
        if (closes == 0) break;  // the name holds the stop: its member is not left out
        const std::size_t close = closeBlock * 64 + std::countr_zero(closes);
        closes &= closes - 1;
        if (kept->has(std::string_view(data_ + open + 1, close - open - 1))) return open;
      }
    }
  }
  if (((ends_[block] >> (stop % 64)) & 1) != 0) {
    closed = true;
    return stop + 1;
  }
  return memberStart(at, stop);
}

// Whether the literal at `at` is one, whole.
bool RecordSkim::isLiteral(std::size_t at) const {
  const std::string_view word = data_[at] == 't'   ? "true"
                                : data_[at] == 'f' ? "false"
                                : data_[at] == 'n' ? "null"
                                                   : "";
  if (word.empty() || size_ - at <= word.size()) return false;
  return std::memcmp(data_ + at, word.data(), word.size()) == 0 &&
         !(data_[at + word.size()] >= 'a' && data_[at + word.size()] <= 'z');
}

// The start of the member holding `stop`: the last name opened at it or
// before, or `at` when none.
std::size_t RecordSkim::memberStart(std::size_t at, std::size_t stop) const {
  for (std::size_t block = stop / 64 + 1; block-- > at / 64;) {
    std::uint64_t bits = nameOpen_[block] & fromBit(block == at / 64 ? at : 0);
    if (block == stop / 64 && stop % 64 != 63) bits &= ~(~std::uint64_t{0} << (stop % 64 + 1));
    if (bits != 0) return block * 64 + 63 - std::countl_zero(bits);
  }
  return at;
}

// The end of the plain value at `at`, kIncomplete or kUnsure.
std::size_t RecordSkim::skipValue(std::size_t at, unsigned nesting) {
  if (at >= size_) return kIncomplete;
  std::string_view word;
  switch (data_[at]) {
    case '"': {
      const std::size_t close = nextStop(at + 1);
      if (close == size_) return kIncomplete;
      return data_[close] == '"' ? close + 1 : kUnsure;
    }
    case '{':
    case '[':
      return skipContainer(at, nesting);
    case 't':
      word = "true";
      break;
    case 'f':
      word = "false";
      break;
    case 'n':
      word = "null";
      break;
    default:
      return skipNumber(at);
  }
  if (size_ - at < word.size()) return kIncomplete;
  return std::memcmp(data_ + at, word.data(), word.size()) == 0 ? at + word.size() : kUnsure;
}

std::size_t RecordSkim::skipContainer(std::size_t at, unsigned nesting) {
  if (nesting == kNesting) return kUnsure;
  const bool object = data_[at] == '{';
  const char closing = object ? '}' : ']';
  std::size_t i = skipWs(at + 1);
  if (i == size_) return kIncomplete;
  if (data_[i] == closing) return i + 1;
  for (;;) {
    if (object) {
      bool closed = false;
      i = flatRun(i, nullptr, closed);
      if (closed) return i;
      if (data_[i] != '"') return kUnsure;
      const std::size_t close = nextStop(i + 1);
      if (close == size_) return kIncomplete;
      if (data_[close] != '"') return kUnsure;
      i = skipWs(close + 1);
      if (i == size_) return kIncomplete;
      if (data_[i] != ':') return kUnsure;
      i = skipWs(i + 1);
    }
    const std::size_t end = skipValue(i, nesting + 1);
    if (end >= kUnsure) return end;
    i = skipWs(end);
    if (i == size_) return kIncomplete;
    if (data_[i] == closing) return i + 1;
    if (data_[i] != ',') return kUnsure;
    i = skipWs(i + 1);
    if (i == size_) return kIncomplete;
  }
}

// A number without an exponent and of at most 20 characters: the parser
// takes every such one. Others are left to it.
std::size_t RecordSkim::skipNumber(std::size_t at) const {
  std::size_t i = at;
  if (data_[i] == '-') ++i;
  if (i == size_) return kIncomplete;
  if (data_[i] == '0') {
    ++i;
  } else if (isDigit(data_[i])) {
    while (i < size_ && isDigit(data_[i])) ++i;
  } else {
    return kUnsure;
  }
  if (i < size_ && data_[i] == '.') {
    const std::size_t fraction = ++i;
    while (i < size_ && isDigit(data_[i])) ++i;
    if (i < size_ && i == fraction) return kUnsure;
  }
  if (i == size_) return kIncomplete;
  if (isDigit(data_[i]) || data_[i] == 'e' || data_[i] == 'E' || data_[i] == '.') return kUnsure;
  return i - at > 20 ? kUnsure : i;
}

std::size_t RecordSkim::skipWs(std::size_t at) const {
  while (at < size_ && isWs(data_[at])) ++at;
  return at;
}

// The first quote, backslash or control byte at `at` or after it (inside a
// text: where it ends, or what makes it not plain), or size_.
std::size_t RecordSkim::nextStop(std::size_t at) const {
  std::uint64_t bits = fromBit(at);
  for (std::size_t block = at / 64; block < masks_.size(); ++block, bits = ~std::uint64_t{0}) {
    const std::uint64_t found = (masks_[block].quote | masks_[block].special) & bits;
    if (found != 0) return std::min(size_, block * 64 + std::countr_zero(found));
  }
  return size_;
}

std::size_t RecordSkim::nextStructural(std::size_t at) const {
  std::uint64_t bits = fromBit(at);
  for (std::size_t block = at / 64; block < masks_.size(); ++block, bits = ~std::uint64_t{0}) {
    const std::uint64_t found = masks_[block].structural & bits;
    if (found != 0) return std::min(size_, block * 64 + std::countr_zero(found));
  }
  return size_;
}

// Keeps the unfinished member from its name for the next piece, or hands it
// on whole when it is too long to keep.
std::size_t RecordSkim::carryFrom(std::size_t at) {
  if (size_ - at > kCarryLimit) return verbatimFrom(at);
  carry_.assign(data_ + at, size_ - at);
  return size_;
}

std::size_t RecordSkim::verbatimFrom(std::size_t key) {
  Frame& frame = frames_.back();
  if (frame.passedMember) out_ += ',';
  frame.passedMember = true;
  mode_ = Mode::Verbatim;
  depth_ = 0;
  return key;
}

std::size_t RecordSkim::fail() {
  failed_ = true;
  return size_;
}

void RecordSkim::flush() {
  if (out_.empty() || failed_) return;
  if (!target_.take(out_)) failed_ = true;
  out_.clear();
}

}  // namespace orvlib
