/*
 * Checks the JSON text written for decoded values, with keys sorted at every depth, and the Go
 * type names given to them.
 */
#include "util/gojson.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

namespace json = boost::json;

TEST(GoJsonEncode, SortsEveryObjectAndEscapesLikeGo) {
  EXPECT_EQ(
      util::goJsonEncode(json::parse(
          R"({"z":[{"b":1,"a":null}],"a":"<&>\u2028\n\u0001","m":true,"n":1e21,"f":0.5,"i":-3})")),
      R"({"a":"\u003c\u0026\u003e\u2028\n\u0001","f":0.5,"i":-3,"m":true,"n":1e+21,)"
      R"("z":[{"a":null,"b":1}]})");
  // Large numbers are written out in full below 1e21, as 1.25e20 shows, and the exponent of 1e-7
  // is not padded to two digits.
  EXPECT_EQ(util::goJsonEncode(json::parse(R"([1e-7,123456789,1.25e20])")),
            "[1e-7,123456789,125000000000000000000]");
  EXPECT_EQ(util::goJsonEncode(json::string("bad\xff")), R"("bad\ufffd")");
}

TEST(GoTypeName, NamesEveryKind) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("x")", "string"}, {"1", "float64"},         {"1.5", "float64"},
      {"true", "bool"},     {"[]", "[]interface {}"}, {"{}", "map[string]interface {}"},
      {"null", "<nil>"},
  };
  for (const auto& [text, name] : cases) {
    auto value = json::parse(text);
    EXPECT_EQ(util::goTypeName(&value), name) << text;
  }
  // A null pointer gets the same name as a pointer to a JSON null.
  EXPECT_EQ(util::goTypeName(nullptr), "<nil>");
}

}  // namespace
