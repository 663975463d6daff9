/*
 * Options are declared into a map of typed values, and the caller keeps a reference to each value.
 * parse() then copies the arguments, consumes them from the front and stores each converted text
 * through Flag::set, so those references show the new values without another lookup. What it did
 * not consume stays in args(). Declarations must come before parse(), since a name missing from
 * the map is rejected. The map, the leftovers and the names given so far live in Impl and are
 * shared by parsing, listing and set().
 */
#include "util/flagset.hpp"

#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <variant>

#include "util/gofmt.hpp"

namespace util {

namespace {

// The reasons Go's flag package gives for a value that does not convert.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Sets the bit that separates the cases: 'A' (0x41) becomes 'a' (0x61). Other characters may
// change too, but none of them turns into a letter, so comparing the result with letters is exact.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoreOK(std::string_view s) {
  // One character of memory is enough because each rule concerns neighbours only: "1__2" fails at
  // the second underscore, "12_" fails at the final return.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1" passes.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (('0' <= c && c <= '9') || (hex && 'a' <= lower(c) && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude part of Go's base-0 integer syntax. Like Go, a value that
// overflows is reported as out of range as soon as the overflow is seen, even
// if a bad character follows.
Result<std::uint64_t> parseMagnitude(std::string_view s, std::uint64_t maxVal) {
  // The prefix is cut off `s` below, but underscoreOK has to see it to accept "0x_1" and to know
  // that a to f are digits.
  const std::string_view whole = s;
  if (s.empty()) return fail(std::string(kParseError));
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls through to octal, where
    // 'x' is no digit and gives a parse error. A lone "0" also goes there, leaves nothing to read
    // and yields 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits. For base 10 it is 1844674407370955162, whose
  // tenfold is 18446744073709551620, just above the maximum of 18446744073709551615.
  const std::uint64_t cutoff = UINT64_MAX / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ('a' <= lower(c) && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return fail(std::string(kParseError));
    }
    // Letters up to z were given digit values above, so this one test rejects '8' in octal as well
    // as 'g' (16) in hexadecimal.
    if (d >= base) return fail(std::string(kParseError));
    if (n >= cutoff) return fail(std::string(kRangeError));
    n *= base;
    const std::uint64_t n1 = n + d;
    // The product fits, but adding the digit can still wrap: for 18446744073709551616, n is ...610
    // after the multiplication, and adding 6 gives 0, which is less than n.
    if (n1 < n || n1 > maxVal) return fail(std::string(kRangeError));
    n = n1;
  }
  // Checked last, so a value out of range is reported as such even when its underscores are
  // misplaced.
  if (underscores && !underscoreOK(whole)) return fail(std::string(kParseError));
  return n;
}

}  // namespace

// No sign is accepted: '+' and '-' are not digits, so "+1" is a parse error here although
// parseGoInt takes it.
Result<std::uint64_t> parseGoUint(std::string_view text) {
  return parseMagnitude(text, UINT64_MAX);
}

Result<std::int64_t> parseGoInt(std::string_view text) {
  if (text.empty()) return fail(std::string(kParseError));
  bool negative = false;
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Read with the full unsigned range, because the limit depends on the sign: 9223372036854775808
  // is too large as a positive value but valid after a minus.
  auto magnitude = parseMagnitude(text, UINT64_MAX);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!negative && *magnitude >= kCutoff) return fail(std::string(kRangeError));
  if (negative && *magnitude > kCutoff) return fail(std::string(kRangeError));
  // The subtraction is done unsigned, where wrapping is defined. For the magnitude 2^63 it gives
  // 2^63 again, which converts to the smallest int64; negating a signed value could not reach it.
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

// Only these exact spellings count: "tRUE", "yes" and the empty text are parse errors.
Result<bool> parseGoBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return fail(std::string(kParseError));
}

namespace {

// The position in the variant is the option's type: 0 string, 1 bool, 2 int, 3 uint. Every switch
// below and the std::get calls of the declaring functions depend on that order, so a new type
// belongs at the end and needs a case in each. Until the declaring function fills it, `value`
// holds a null pointer.
struct Flag {
  std::string usage;
  std::string defValue;  // the default in its text form, as the listing shows it
  // Each value lives in its own allocation so references handed out by the
  // declaring functions stay valid while more options are declared.
  std::variant<std::unique_ptr<std::string>, std::unique_ptr<bool>, std::unique_ptr<std::int64_t>,
               std::unique_ptr<std::uint64_t>>
      value;

  bool isBool() const { return value.index() == 1; }
  bool isString() const { return value.index() == 0; }

  // The word shown after the name in the listing; empty for booleans.
  std::string_view kind() const {
    switch (value.index()) {
      case 0:
        return "string";
      case 2:
        return "int";
      case 3:
        return "uint";
    }
    return "";
  }

  // Compares text, not the live value, so the answer stays the same after parsing. It decides
  // whether the listing shows a default.
  bool defaultIsZero() const {
    switch (value.index()) {
      case 0:
        return defValue.empty();
      case 1:
        return defValue == "false";
    }
    return defValue == "0";
  }

  // Stores a value given on the command line; the error is the reason text.
  Result<void> set(std::string_view text) {
    // The number and boolean cases convert first and assign only on success, so a rejected text
    // leaves the earlier value in place.
    switch (value.index()) {
      case 0:
        *std::get<0>(value) = std::string(text);
        return {};
      case 1: {
        auto parsed = parseGoBool(text);
        if (!parsed) return std::unexpected(parsed.error());
        *std::get<1>(value) = *parsed;
        return {};
      }
      case 2: {
        auto parsed = parseGoInt(text);
        if (!parsed) return std::unexpected(parsed.error());
        *std::get<2>(value) = *parsed;
        return {};
      }
      default: {
        auto parsed = parseGoUint(text);
        if (!parsed) return std::unexpected(parsed.error());
        *std::get<3>(value) = *parsed;
        return {};
      }
    }
  }
};

// A usage text may name the value in back quotes ("a `file` to read"): that
// word replaces the kind and loses its quotes in the help text.
std::pair<std::string, std::string> unquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  const auto open = usage.find('`');
  // A single back quote without a partner is ordinary text: the usage stays unchanged and the
  // type's own word is used.
  if (open != std::string::npos) {
    const auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {std::string(flag.kind()), usage};
}

// The search goes on behind each match in the original text, so a replacement that contains
// `from`, as the listing's does, is not replaced again. `from` must not be empty, or `start` would
// never advance.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Ends a parse step with an error.
struct ParseFailure {
  std::string text;
};

// The error of a parse that met -h or -help (Go's flag.ErrHelp).
constexpr std::string_view kHelpRequested = "flag: help requested";

}  // namespace

// `output` is borrowed, so the stream must outlive the set. `args` holds the whole command line
// during a parse and only the leftovers after it; `given` also gains names through FlagSet::set.
struct FlagSet::Impl {
  std::string name;
  std::ostream* output;
  int errorStatus;
  std::map<std::string, Flag> formal;  // sorted by name, as the listing wants
  std::function<void()> usage;
  std::function<std::string(const std::string&)> undefinedNote;
  std::vector<std::string> args;
  std::set<std::string> given;  // options the last parse set

  Flag& declare(const std::string& flagName, std::string usageText, std::string defValue) {
    if (formal.contains(flagName)) {
      // A programming error, like Go's panic: the option table is fixed in code.
      std::string message = name.empty() ? goSprintf("flag redefined: %s", flagName)
                                         : goSprintf("%s flag redefined: %s", name, flagName);
      *output << message << '\n';
      // Thrown before the map is touched, so the first declaration stays intact.
      throw std::logic_error(message);
    }
    // The caller must still assign `value`. The reference stays good meanwhile because a std::map
    // does not move its elements.
    Flag& flag = formal[flagName];
    flag.usage = std::move(usageText);
    flag.defValue = std::move(defValue);
    return flag;
  }
};

FlagSet::FlagSet(std::string name, std::ostream& output, int errorStatus)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->output = &output;
  impl_->errorStatus = errorStatus;
}

// Defined here, where Impl is complete, since unique_ptr needs the full type to delete it.
FlagSet::~FlagSet() = default;
// Only the pointer moves, so references to option values stay valid. The source is left without an
// Impl and may then only be destroyed.
FlagSet::FlagSet(FlagSet&&) noexcept = default;

std::string& FlagSet::stringFlag(const std::string& name, const std::string& value,
                                 const std::string& usage) {
  Flag& flag = impl_->declare(name, usage, value);
  flag.value = std::make_unique<std::string>(value);
  return *std::get<0>(flag.value);
}

bool& FlagSet::boolFlag(const std::string& name, bool value, const std::string& usage) {
  Flag& flag = impl_->declare(name, usage, value ? "true" : "false");
  flag.value = std::make_unique<bool>(value);
  return *std::get<1>(flag.value);
}

std::int64_t& FlagSet::intFlag(const std::string& name, std::int64_t value,
                               const std::string& usage) {
  Flag& flag = impl_->declare(name, usage, std::to_string(value));
  flag.value = std::make_unique<std::int64_t>(value);
  return *std::get<2>(flag.value);
}

std::uint64_t& FlagSet::uintFlag(const std::string& name, std::uint64_t value,
                                 const std::string& usage) {
  Flag& flag = impl_->declare(name, usage, std::to_string(value));
  flag.value = std::make_unique<std::uint64_t>(value);
  return *std::get<3>(flag.value);
}

// An empty function brings the default text back. A custom routine may call printDefaults() but
// not usage(), which would call it again.
void FlagSet::setUsage(std::function<void()> usage) { impl_->usage = std::move(usage); }

void FlagSet::setUndefinedNote(std::function<std::string(const std::string&)> note) {
  impl_->undefinedNote = std::move(note);
}

bool FlagSet::defines(std::string_view name) const {
  return impl_->formal.contains(std::string(name));
}

void FlagSet::usage() {
  if (impl_->usage) {
    impl_->usage();
    return;
  }
  if (impl_->name.empty()) {
    *impl_->output << "Usage:\n";
  } else {
    *impl_->output << "Usage of " << impl_->name << ":\n";
  }
  printDefaults();
}

void FlagSet::printDefaults() {
  for (const auto& [name, flag] : impl_->formal) {
    std::string line = "  -" + name;
    auto [kind, usage] = unquoteUsage(flag);
    if (!kind.empty()) line += " " + kind;
    // A one-letter option without a kind keeps its help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += replaceAll(usage, "\n", "\n    \t");
    if (!flag.defaultIsZero()) {
      // %q puts a string default in quotes, so spaces in it can be seen; numbers and booleans are
      // shown bare.
      line += flag.isString() ? goSprintf(" (default %q)", flag.defValue)
                              : goSprintf(" (default %v)", flag.defValue);
    }
    *impl_->output << line << '\n';
  }
}

Result<void> FlagSet::parse(std::span<const std::string> arguments) {
  Impl& self = *impl_;
  self.args.assign(arguments.begin(), arguments.end());
  // Only the record of given names is reset. Option values are not put back to their defaults, so
  // a second parse starts from what the first one stored.
  self.given.clear();
  std::size_t next = 0;  // index of the first argument not consumed yet

  // Writes the diagnostic, runs the usage routine and yields the failure.
  auto failf = [&](std::string message, const std::string& note = {}) -> ParseFailure {
    *self.output << message << '\n';
    if (!note.empty()) *self.output << note << '\n';
    usage();
    return ParseFailure{std::move(message)};
  };

  // True when one option was consumed, false when the options have ended.
  auto parseOne = [&]() -> std::expected<bool, ParseFailure> {
    if (next >= self.args.size()) return false;
    const std::string& s = self.args[next];
    // An empty argument, a lone "-" or a plain word ends the options without being consumed, so it
    // becomes the first leftover.
    if (s.size() < 2 || s[0] != '-') return false;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        ++next;
        return false;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(failf(goSprintf("bad flag syntax: %s", s)));
    }
    // Counted as consumed only after the syntax check: "---x" or "-=x" stays at the front of
    // args() on failure, while an undefined option is removed from it.
    ++next;
    bool hasValue = false;
    std::string value;
    // The first '=' splits, so "-o=a=b" gives o the value "a=b". "-o=" counts as having a value,
    // the empty one, and does not take the next argument.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto found = self.formal.find(name);
    if (found == self.formal.end()) {
      // Reached only when the name is not declared, so a program can define its own -h or -help.
      if (name == "help" || name == "h") {
        usage();
        return std::unexpected(ParseFailure{std::string(kHelpRequested)});
      }
      const std::string note = self.undefinedNote ? self.undefinedNote(name) : std::string();
      return std::unexpected(failf(goSprintf("flag provided but not defined: -%s", name), note));
    }
    Flag& flag = found->second;
    if (flag.isBool()) {
      // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as
      // the first leftover, which ends the options.
      if (!hasValue) value = "true";
      if (auto set = flag.set(value); !set) {
        return std::unexpected(
            failf(goSprintf("invalid boolean value %q for -%s: %v", value, name, set.error())));
      }
      self.given.insert(name);
      return true;
    }
    if (!hasValue && next < self.args.size()) {
      // Whatever comes next is the value, even with a leading hyphen: "-n -5" gives n the text
      // "-5", and "--" would be taken the same way.
      value = self.args[next++];
      hasValue = true;
    }
    if (!hasValue) return std::unexpected(failf(goSprintf("flag needs an argument: -%s", name)));
    if (auto set = flag.set(value); !set) {
      return std::unexpected(
          failf(goSprintf("invalid value %q for flag -%s: %v", value, name, set.error())));
    }
    self.given.insert(name);
    return true;
  };

  while (true) {
    auto step = parseOne();
    if (step && *step) continue;
    // Removed once, at the end, because parseOne works by index and holds a reference into the
    // vector. This also happens on failure, so args() then starts after the last consumed
    // argument.
    self.args.erase(self.args.begin(), self.args.begin() + static_cast<std::ptrdiff_t>(next));
    if (step) return {};
    return fail(std::move(step.error().text));
  }
}

int FlagSet::failureStatus(const Error& error) const {
  // Help is recognised by its text alone, so the message must reach this call unchanged; any other
  // error gets the set's status.
  return error.text == kHelpRequested ? 0 : impl_->errorStatus;
}

bool FlagSet::isSet(const std::string& name) const { return impl_->given.contains(name); }

// Unlike parse(), a failure here writes nothing and does not run the usage routine. The next
// parse() forgets the name was given but keeps the value.
Result<void> FlagSet::set(const std::string& name, std::string_view text) {
  auto flag = impl_->formal.find(name);
  if (flag == impl_->formal.end()) return fail(goSprintf("no such flag -%s", name));
  if (auto stored = flag->second.set(text); !stored) return stored;
  impl_->given.insert(name);
  return {};
}

// Empty before the first parse; each later parse overwrites the same vector, so a kept reference
// sees the new leftovers.
const std::vector<std::string>& FlagSet::args() const { return impl_->args; }

const std::string& FlagSet::name() const { return impl_->name; }

std::ostream& FlagSet::output() { return *impl_->output; }

}  // namespace util
