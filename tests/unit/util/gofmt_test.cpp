/*
 * Checks that numbers, quoted strings, decoded JSON and format verbs come out as Go's fmt and
 * strconv packages print them.
 */
#include "util/gofmt.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

// Exponent form starts at a million and below 0.0001, so 123456 stays plain while 1234567 becomes
// 1.234567e+06. The exponent has at least two digits.
TEST(GoFloatTest, ShortestForm) {
  EXPECT_EQ(util::goFloat(0), "0");
  EXPECT_EQ(util::goFloat(-11), "-11");
  EXPECT_EQ(util::goFloat(0.5), "0.5");
  EXPECT_EQ(util::goFloat(123456), "123456");
  EXPECT_EQ(util::goFloat(1e6), "1e+06");
  EXPECT_EQ(util::goFloat(1234567), "1.234567e+06");
  EXPECT_EQ(util::goFloat(0.0001), "0.0001");
  EXPECT_EQ(util::goFloat(0.00001), "1e-05");
  EXPECT_EQ(util::goFloat(3.14), "3.14");
}

// Valid UTF-8 such as the two-byte letters here is kept, while a byte that belongs to no
// character, like 0xFF, is written as a hex escape.
TEST(GoQuoteTest, EscapesLikeGo) {
  EXPECT_EQ(util::goQuote("abc"), "\"abc\"");
  EXPECT_EQ(util::goQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(util::goQuote("tab\there\n"), "\"tab\\there\\n\"");
  EXPECT_EQ(util::goQuote(std::string("\x01", 1)), "\"\\x01\"");
  EXPECT_EQ(util::goQuote("\xC3\xA9t\xC3\xA9"), "\"\xC3\xA9t\xC3\xA9\"");
  EXPECT_EQ(util::goQuote("\xFF"), "\"\\xff\"");
  EXPECT_EQ(util::goQuote(""), "\"\"");
}

TEST(GoJsonTest, RendersDecodedValues) {
  auto value = boost::json::parse(R"({"b":[1,"x",null,true],"a":{"z":1.5,"c":"d"},"n":1000000})");
  // Keys are sorted at both levels, and 1000000 turns into 1e+06 because JSON numbers are printed
  // as floats.
  EXPECT_EQ(util::goJson(value), "map[a:map[c:d z:1.5] b:[1 x <nil> true] n:1e+06]");
  EXPECT_EQ(util::goJson(nullptr), "<nil>");
  EXPECT_EQ(util::goJson(boost::json::array{}), "[]");
}

TEST(SprintfTest, MixesGoAndPrintfVerbs) {
  std::vector<std::string> list{"A(root)", "B(root)"};
  EXPECT_EQ(util::goSprintf("List: %v", list), "List: [A(root) B(root)]");
  EXPECT_EQ(util::goSprintf("invalid value %q for flag -%s: %v", "x y", "size", "parse error"),
            "invalid value \"x y\" for flag -size: parse error");
  EXPECT_EQ(util::goSprintf("%.1s.%.0f.%.0f", "7.0", 2.0, 5.0), "7.2.5");
  EXPECT_EQ(util::goSprintf("[%8s|%-5d|%16.16s]", "INFO", 57, "session_handlings"),
            "[    INFO|57   |session_handling]");
  EXPECT_EQ(util::goSprintf("%x", std::string("\x01\xab", 2)), "01ab");
  EXPECT_EQ(util::goSprintf("%d%% %v", 5, true), "5% true");
  // A verb without an argument is marked in the text instead of failing the call.
  EXPECT_EQ(util::goSprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(util::goSprintf("code: %v", -6), "code: -6");
}

}  // namespace
