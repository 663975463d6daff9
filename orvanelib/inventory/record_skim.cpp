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
    const std::size_t key = i;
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

// The end of the plain value at `at`, kIncomplete or kUnsure.
std::size_t RecordSkim::skipValue(std::size_t at, unsigned nesting) const {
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

std::size_t RecordSkim::skipContainer(std::size_t at, unsigned nesting) const {
  if (nesting == kNesting) return kUnsure;
  const bool object = data_[at] == '{';
  const char closing = object ? '}' : ']';
  std::size_t i = skipWs(at + 1);
  if (i == size_) return kIncomplete;
  if (data_[i] == closing) return i + 1;
  for (;;) {
    if (object) {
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
