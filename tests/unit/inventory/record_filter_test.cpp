// The filtered device-list tree: boost::json's tree of the same text, less
// the record members not asked for, however the text is cut into pieces.
#include "orvanelib/inventory/record_filter.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace orvlib {
namespace {

namespace json = boost::json;

// expected() spells these two names out by hand, so a change here has to be made there too.
constexpr std::string_view kMembers[] = {"name", "sn"};

// The tree boost::json makes of `text`, with the records' other members
// removed by hand; null when it is not JSON.
json::value expected(std::string_view text) {
  json::parse_options options;
  // One case holds raw 0xff and 0xfe bytes. Without this option the reference parse would refuse
  // it and expect null, while the filter is meant to let such bytes through.
  options.allow_invalid_utf8 = true;
  json::error_code ec;
  json::value tree = json::parse(text, ec, {}, options);
  // Covers cut text, an empty text and a second document after the first: none of them may leave a
  // partial tree.
  if (ec) return nullptr;
  json::array* results = nullptr;
  if (tree.is_object()) {
    if (auto* r = tree.get_object().if_contains("result")) results = r->if_array();
  }
  // Filtering applies to a "result" list of a top-level object. With an array at the root, or no
  // such list, the whole tree stays as parsed.
  if (results == nullptr) return tree;
  for (json::value& result : *results) {
    json::value* data = result.is_object() ? result.get_object().if_contains("data") : nullptr;
    if (data == nullptr || !data->is_array()) continue;
    for (json::value& record : data->get_array()) {
      // Elements of the data list that are not objects stay whole, even an array that itself
      // contains objects.
      if (!record.is_object()) continue;
      // The parse has already settled duplicate keys in favour of the last one, so "dup" followed
      // by "dup2" leaves "dup2".
      json::object kept;
      for (const auto& member : record.get_object()) {
        if (member.key() == "name" || member.key() == "sn") kept[member.key()] = member.value();
      }
      record = std::move(kept);
    }
  }
  return tree;
}

// Feeds the text in chunks of the given size, the last one possibly shorter. The size must not be
// 0, or the loop would never advance.
json::value filtered(std::string_view text, std::size_t piece) {
  FilteredListParser parser(kMembers);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    parser.write(text.substr(at, piece));
  }
  return parser.finish();
}

TEST(FilteredListParser, SameTreeLessTheMembersNotAsked) {
  const std::string_view cases[] = {
      R"({"result":[{"status":{"code":0,"message":"OK"},"data":[)"
      R"({"name":"FW1","sn":"S1","vdom":[{"name":"root","opts":{"a":[1,2,{"b":null}]}}],"ip":"10.0.0.1"},)"
      R"({"meta fields":{"x":"y"},"name":"FW\u00e92","build":523,"sn":"S2","flags":[]},)"
      R"("not an object",7,null,[{"name":"in an array"}],)"
      R"({"name":"dup","name":"dup2","hostname":"h","sn":12.5e3}]},)"
      R"({"data":[{"name":"second result","extra":true}]}],"id":1,"data":[{"kept":"outside"}]})",
      R"({"result":[{"status":{"code":-3,"message":"no"}}]})",
      R"({"result":[{"data":{"name":"data not a list","x":1}}]})",
      R"({"result":[{"data":[{"name":"a\xff\xfeb","x":"\xff"}]}]})",
      R"([{"result":[{"data":[{"x":1}]}]}])",
      R"({"result":[{"data":[{"name":"cut")",
      R"({"result":[]} {"extra":1})",
      "not json",
      "",
  };
  for (std::string_view text : cases) {
    // Pieces of one byte split each token, escape and key; seven bytes cut at shifting places. The
    // size plus one passes the text whole and stays above 0 for the empty text.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, text.size() + 1}) {
      EXPECT_EQ(filtered(text, piece), expected(text)) << text << " in pieces of " << piece;
    }
  }
  // Literal checks that do not rely on expected(), so a mistake shared by both sides would still
  // show. The "data" list outside "result" must keep its members.
  const json::value tree = filtered(cases[0], 3);
  EXPECT_EQ(tree.at("result").at(0).at("data").at(0),
            (json::object{{"name", "FW1"}, {"sn", "S1"}}));
  EXPECT_EQ(tree.at("data"), json::parse(R"([{"kept":"outside"}])"));
}

TEST(FilteredListParser, ResetStartsANewDocument) {
  FilteredListParser parser(kMembers);
  parser.write("not json");
  // The earlier text was invalid, so this also shows that reset clears a failure and not just a
  // finished tree.
  parser.reset();
  parser.write(R"({"result":[{"data":[{"name":"FW1","x":1}]}]})");
  EXPECT_EQ(parser.finish(), json::parse(R"({"result":[{"data":[{"name":"FW1"}]}]})"));
}

}  // namespace
}  // namespace orvlib
