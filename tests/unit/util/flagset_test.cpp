/*
 * Tests command line options in the syntax of Go's flag package: first single number and boolean
 * words, then whole argument lists, then the usage text. Declaring an option returns a reference
 * to its value, which parse or set fills in later, so a test declares, parses and then reads the
 * references. The table tests on argument lists build a new Fixture for each case, because values
 * and the text written to out would otherwise carry over into the next.
 */
#include "util/flagset.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using util::FlagSet;

// Go's integer syntax: what parses, and the reason given when it does not.
struct IntCase {
  std::string text;
  std::int64_t value;   // when accepted
  std::string failure;  // the reason, or empty when accepted
};

// A leading 0 works as an octal prefix, so 017 is 1*8+7 = 15 and 08 is refused. Single underscores
// may stand between digits or right after a prefix, but not at either end or doubled. The lowest
// value is accepted although its digits alone, 9223372036854775808, are out of range without the
// minus, so the sign has to count in the range check.
TEST(GoIntSyntax, Signed) {
  const IntCase cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"-42", -42, ""},
      {"+7", 7, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"017", 15, ""},  // a leading 0 means octal
      {"0_17", 15, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"-0x10", -16, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      // The overflow is seen before the bad character, as in Go.
      {"99999999999999999999x", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"--1", 0, "parse error"},
      {"abc", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto got = util::parseGoInt(c.text);
    if (c.failure.empty()) {
      // What is streamed after the check is evaluated only when the check fails, so error() is not
      // called on a good result here, nor the value read from a refused one below.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text;
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
      EXPECT_EQ(got.error().text, c.failure) << c.text;
    }
  }
}

// No sign is allowed here, not even the plus that the signed form accepts. The largest value
// passes in hex and in decimal, and one more is out of range.
TEST(GoIntSyntax, Unsigned) {
  struct Case {
    std::string text;
    std::uint64_t value;
    std::string failure;
  };
  const Case cases[] = {
      {"443", 443, ""},
      {"0xffffffffffffffff", UINT64_MAX, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", 0, "value out of range"},
      {"-1", 0, "parse error"},
      {"+1", 0, "parse error"},
      {"0b1_0", 2, ""},
  };
  for (const auto& c : cases) {
    auto got = util::parseGoUint(c.text);
    if (c.failure.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().text, c.failure) << c.text;
    }
  }
}

// Words count only in all lower case, all capitals or with a capital first letter, so tRUE is
// refused although both TRUE and true are accepted.
TEST(GoBoolSyntax, AcceptedSpellingsOnly) {
  for (std::string yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(util::parseGoBool(yes), true) << yes;
  }
  for (std::string no : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(util::parseGoBool(no), false) << no;
  }
  for (std::string bad : {"", "yes", "tRUE", "2", "on"}) {
    ASSERT_FALSE(util::parseGoBool(bad).has_value()) << bad;
    EXPECT_EQ(util::parseGoBool(bad).error().text, "parse error");
  }
}

// A set with one option of each kind and a short usage marker.
struct Fixture {
  // The order of these members matters, as they are initialised in the order declared: set is
  // given out, and each reference below comes from a call on set.
  std::ostringstream out;
  FlagSet set;
  std::string& str;
  bool& flag;
  std::int64_t& num;
  std::uint64_t& port;

  // The status is what failureStatus gives for a parse error; a request for help gives 0 whatever
  // is passed here.
  explicit Fixture(int status = 2)
      : set("prog", out, status),
        str(set.stringFlag("s", "dflt", "a text")),
        flag(set.boolFlag("b", false, "a switch")),
        num(set.intFlag("n", 0, "a number")),
        port(set.uintFlag("port", 443, "a port")) {
    // The routine keeps this, so a Fixture must stay where it was built; the tests hold it as a
    // local variable.
    set.setUsage([this] { out << "USAGE\n"; });
  }
  util::Result<void> parse(std::vector<std::string> args) { return set.parse(args); }
};

TEST(FlagSetParse, ValuesAndRemainingArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string str;
    bool flag;
    std::int64_t num;
    std::uint64_t port;
    std::vector<std::string> rest;
  };
  // Options end at the first word that is not one, such as cmd or a lone dash, which stays in the
  // rest, or at a double dash, which is dropped. So -b=T -- -n 1 leaves num at 0 and the rest as
  // -n and 1. An option that needs a value takes the next word whatever it looks like, which is
  // how -n -3 gives -3, and -s=a=b is split at its first equals sign only.
  const Case cases[] = {
      {{}, "dflt", false, 0, 443, {}},
      {{"-s=v", "-b", "-n", "-3", "--port", "0x10"}, "v", true, -3, 16, {}},
      {{"--s", "x y", "cmd", "-b"}, "x y", false, 0, 443, {"cmd", "-b"}},
      {{"-s="}, "", false, 0, 443, {}},
      {{"-s", "-b"}, "-b", false, 0, 443, {}},  // a value may look like an option
      {{"-s=a=b"}, "a=b", false, 0, 443, {}},
      {{"-b=false", "x"}, "dflt", false, 0, 443, {"x"}},
      {{"-b=T", "--", "-n", "1"}, "dflt", true, 0, 443, {"-n", "1"}},
      {{"-b", "-", "-n", "1"}, "dflt", true, 0, 443, {"-", "-n", "1"}},
      {{"--", "--"}, "dflt", false, 0, 443, {"--"}},
      {{"-b", "false"}, "dflt", true, 0, 443, {"false"}},  // a boolean never takes the next word
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.parse(c.args).has_value()) << f.out.str();
    EXPECT_EQ(f.str, c.str);
    EXPECT_EQ(f.flag, c.flag);
    EXPECT_EQ(f.num, c.num);
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.set.args(), c.rest);
    EXPECT_EQ(f.out.str(), "");
  }
}

// A value given after the parse (a profile's) is read as the command line's
// would be, and counts as set.
TEST(FlagSetParse, SetAfterTheParse) {
  Fixture f;
  ASSERT_TRUE(f.parse({"-s", "typed"}).has_value());
  // The value of n can be read already, as its default 0; isSet is what tells a default from a
  // value that was given.
  EXPECT_FALSE(f.set.isSet("n"));
  ASSERT_TRUE(f.set.set("n", "0x10").has_value());
  ASSERT_TRUE(f.set.set("b", "true").has_value());
  EXPECT_EQ(f.num, 16);
  EXPECT_TRUE(f.flag);
  EXPECT_TRUE(f.set.isSet("n"));
  EXPECT_FALSE(f.set.set("n", "ten").has_value());
  EXPECT_EQ(f.set.set("nope", "1").error().text, "no such flag -nope");
  // The two refusals from set are only returned. Unlike a failed parse, they write neither a
  // diagnostic nor the usage.
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagSetParse, Diagnostics) {
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  // A known or unknown option is named with a single dash however it was typed, so --nope=1 is
  // reported as -nope, while bad syntax repeats the whole word as given. Refused values are shown
  // quoted and escaped, the tab as \t, and booleans have a wording of their own.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "-port"}, "flag needs an argument: -port"},
      {{"-n", "1x"}, "invalid value \"1x\" for flag -n: parse error"},
      {{"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-port", "-1"}, "invalid value \"-1\" for flag -port: parse error"},
      {{"-port=\t"}, "invalid value \"\\t\" for flag -port: parse error"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=b"}, "bad flag syntax: -=b"},
      {{"--=b"}, "bad flag syntax: --=b"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto result = f.parse(c.args);
    ASSERT_FALSE(result.has_value()) << c.diagnostic;
    EXPECT_EQ(result.error().text, c.diagnostic);
    // The text written is the returned error, a newline and the usage once, so a caller that
    // prints the error again would show it twice.
    EXPECT_EQ(f.out.str(), c.diagnostic + "\nUSAGE\n");
  }
}

// Asking for help comes back as a failure, but its text is not written to out. The undeclared -x
// after it is not reported, as parsing stops at the help word.
TEST(FlagSetParse, HelpRunsUsageOnly) {
  for (std::string help : {"-h", "--h", "-help", "--help"}) {
    Fixture f;
    auto result = f.parse({help, "-x"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "flag: help requested");
    EXPECT_EQ(f.out.str(), "USAGE\n");
  }
}

// Fixture declares no h, which is why -h asks for help there. Once an option of that name is
// declared it wins: the parse succeeds and no usage is written.
TEST(FlagSetParse, DeclaredHIsAnOrdinaryOption) {
  std::ostringstream out;
  FlagSet set("prog", out);
  bool& h = set.boolFlag("h", false, "own meaning");
  ASSERT_TRUE(set.parse(std::vector<std::string>{"-h"}).has_value());
  EXPECT_TRUE(h);
  EXPECT_EQ(out.str(), "");
}

// The error status given to the set is used for bad options and bad values alike, 7 giving 7,
// while both spellings of help give 0 even with 7.
TEST(FlagSetParse, FailureStatuses) {
  struct Case {
    std::vector<std::string> args;
    int errorStatus;
    int expected;
  };
  const Case cases[] = {
      {{"-x"}, 2, 2}, {{"-x"}, 7, 7}, {{"-n", "z"}, 2, 2}, {{"-help"}, 2, 0}, {{"-h"}, 7, 0},
  };
  for (const auto& c : cases) {
    Fixture f(c.errorStatus);
    auto result = f.parse(c.args);
    ASSERT_FALSE(result.has_value()) << c.args[0];
    EXPECT_EQ(f.set.failureStatus(result.error()), c.expected) << c.args[0];
  }
  Fixture fine;
  EXPECT_TRUE(fine.parse({"-b", "rest"}).has_value());
}

TEST(FlagSetParse, OwnUsageRoutineFollowsTheDiagnostic) {
  std::ostringstream out;
  FlagSet set("cmd", out, 1);
  // A routine set here replaces the default listing altogether, so no heading with the name cmd is
  // expected.
  set.setUsage([&] { out << "own usage\n"; });
  auto result = set.parse(std::vector<std::string>{"-zzz"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "flag provided but not defined: -zzz");
  EXPECT_EQ(set.failureStatus(result.error()), 1);
  EXPECT_EQ(out.str(), "flag provided but not defined: -zzz\nown usage\n");
}

// The listing is sorted by name, not by order of declaration, so verbose comes near the end. A
// default is shown unless it is the type's zero value (false, 0 or an empty string), and string
// defaults are quoted. A boolean has no type word, and one with a single letter has its text on
// the same line after a tab.
TEST(FlagSetUsage, DefaultListingLikeGo) {
  std::ostringstream out;
  FlagSet set("./bin/tool", out);
  set.boolFlag("verbose", true, "talk more");
  set.boolFlag("v", false, "short switch");
  set.boolFlag("q", true, "quiet");
  set.stringFlag("name", "a \"b\"", "the name");
  set.stringFlag("empty", "", "no default shown");
  set.intFlag("n", 5, "count");
  set.intFlag("zero", 0, "zero default");
  set.intFlag("neg", -3, "negative");
  set.uintFlag("port", 443, "Set port");
  // The word in back quotes stands in for the type, giving -in file instead of -in string, and the
  // quotes are dropped from the text.
  set.stringFlag("in", "x.txt", "read `file` from here");
  set.stringFlag("multi", "", "first line\nsecond line");
  set.usage();
  EXPECT_EQ(out.str(),
            "Usage of ./bin/tool:\n"
            "  -empty string\n    \tno default shown\n"
            "  -in file\n    \tread file from here (default \"x.txt\")\n"
            "  -multi string\n    \tfirst line\n    \tsecond line\n"
            "  -n int\n    \tcount (default 5)\n"
            "  -name string\n    \tthe name (default \"a \\\"b\\\"\")\n"
            "  -neg int\n    \tnegative (default -3)\n"
            "  -port uint\n    \tSet port (default 443)\n"
            "  -q\tquiet (default true)\n"
            "  -v\tshort switch\n"
            "  -verbose\n    \ttalk more (default true)\n"
            "  -zero int\n    \tzero default\n");
}

TEST(FlagSetUsage, DiagnosticThenDefaultUsage) {
  std::ostringstream out;
  FlagSet set("prog", out);
  set.stringFlag("host", "", "Set host");
  ASSERT_FALSE(set.parse(std::vector<std::string>{"-hots", "x"}).has_value());
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -hots\n"
            "Usage of prog:\n"
            "  -host string\n    \tSet host\n");
}

// An empty name changes the heading to a plain Usage with a colon, without the word of and a gap.
TEST(FlagSetUsage, NamelessSet) {
  std::ostringstream out;
  FlagSet set("", out);
  set.usage();
  EXPECT_EQ(out.str(), "Usage:\n");
}

TEST(FlagSetDeclare, RedefinitionIsAProgrammingError) {
  std::ostringstream out;
  FlagSet set("prog", out);
  set.boolFlag("a", false, "");
  // The clash is by name alone, whatever the two types are. The message goes to out before the
  // throw, so it can be read even if nobody catches the exception.
  EXPECT_THROW(set.stringFlag("a", "", ""), std::logic_error);
  EXPECT_EQ(out.str(), "prog flag redefined: a\n");
}

}  // namespace
