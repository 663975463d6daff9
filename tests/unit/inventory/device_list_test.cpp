/*
 * Checks that reading a device list from a JSON answer piece by piece gives the same rows and
 * verdict as parsing the whole answer into a tree and walking that. Bodies come from tables,
 * mostly wrapped by answerWith(), and go both through fromTree() and through DeviceListReader,
 * which needs start() with the full size, then write() for the pieces, then finish(). linesOf()
 * and verdictText() turn each result into plain text, so that mismatches are readable. The table
 * tests cut a body at every position and also feed it byte by byte. The remaining tests cover the
 * tree walk's observer and members much longer than a piece.
 */
#include "orvanelib/inventory/device_list.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;

// The tree way, as the answer was read before: a body that is not JSON is null.
orvlib::DeviceList fromTree(std::string_view body) {
  // Parsed as ListDeviceInAdom parses it: bytes that are not UTF-8 are kept.
  json::parse_options options;
  // The InvalidUtf8 case depends on this: a strict parse would refuse its 0xFF byte, and tree and
  // reader would then disagree on the verdict.
  options.allow_invalid_utf8 = true;
  json::error_code ec;
  json::value answer = json::parse(body, ec, {}, options);
  // A null answer has to lead to the same "not JSON" verdict text that the streaming read gives
  // for a body it cannot parse.
  if (ec) answer = nullptr;
  return orvlib::deviceListOf(answer, "root");
}

// Joins the error text and the server's code, with "-" where there is none. A status code of -11
// gives "error status -11 : No permission / -11", while a body that is not JSON ends in "/ -".
std::string verdictText(const orvlib::DeviceList& list) {
  if (list.verdict) return "ok";
  const auto& error = list.verdict.error();
  return error.text + " / " + (error.serverCode ? std::to_string(*error.serverCode) : "-");
}

// What a test sees of a list: one line per entry.
std::vector<std::string> linesOf(const orvlib::DeviceList& list) {
  std::vector<std::string> lines;
  for (const auto& entry : list.entries) {
    // An element that is not an object keeps its place in the list as an empty entry, so the lines
    // also show whether positions agree.
    if (!entry) {
      lines.emplace_back("(not an object)");
      continue;
    }
    std::string line = entry->name + "|" + entry->platform + "|" + entry->sn + "|" + entry->ip +
                       "|" + entry->adom + "|" + entry->version + "|" + orvlib::buildText(*entry) +
                       "|" + entry->haName + "|" + std::string(orvlib::roleOf(*entry)) + "|" +
                       entry->connStatus + "|" + orvlib::vdomColumn(*entry) + "|" +
                       entry->vdomList + "|";
    // The comma follows every serial instead of separating them, so a member without a serial
    // still shows: "S2,," is S2 and one unnamed member.
    for (const auto& sn : entry->memberSns) line += sn + ",";
    lines.push_back(line);
  }
  return lines;
}

// Pastes the data in unchecked, so that callers can also build broken answers. The data array is
// the fourth level of nesting and a record in it the fifth, which counts towards the parser's
// depth limit.
std::string answerWith(std::string_view data) {
  return R"({"id":1,"result":[{"status":{"code":0,"message":"OK"},"url":"/d","data":)" +
         std::string(data) + "}]}";
}

// One answer body with the rows and verdict expected from it. Cases with a refused body expect no
// rows at all, even where a complete record comes before the break.
struct ListCase {
  const char* name;
  std::string body;
  std::vector<std::string> lines;  // what the streaming read gives
  const char* verdict = "ok";
};

// gtest shows a case by its name in test listings.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

// In the first case os_ver "7.0", mr 2 and patch 5 give version 7.2.5. enabled(3) counts all vdom
// elements, while the name list skips the one without a name. Only ha_slave objects whose role is
// "slave" become members. An empty ha_group_name means standalone, but a missing one or one that
// is not a text means master. For the depth cases, 5 levels surround the inner arrays and
// Boost.JSON allows 32 by default: 5 + 20 passes and 5 + 40 does not.
const ListCase kLists[] = {
    {"WellFormedRecords",
     answerWith(
         R"([{"name":"fw1","platform_str":"FGT","sn":"S1","ip":"10.0.0.1","os_ver":"7.0",)"
         R"("mr":2,"patch":5,"build":1234,"ha_group_name":"cl","conn_status":"up",)"
         R"("flags":["x","vdom_enabled"],"vdom":[{"name":"root"},{"id":3},{"name":"dmz"}],)"
         R"("ha_slave":[{"role":"slave","sn":"S2"},{"role":"master","sn":"S1"},5,)"
         R"({"role":"slave"}],"extra":{"deep":[[{"name":"no"}]]}},)"
         R"({"name":"fw2","ha_group_name":"","build":"b7","flags":"vdom_enabled","vdom":3}])"),
     {"fw1|FGT|S1|10.0.0.1|root|7.2.5|1234|cl|master|up|enabled(3)|root dmz|S2,,",
      "fw2||||root||b7||standalone||enabled(0)||"}},
    {"WrongTypesFallBack",
     answerWith(R"([{"name":5,"platform_str":null,"sn":["x"],"ip":{},"os_ver":7,"mr":2,)"
                R"("build":true,"ha_group_name":0,"flags":{"vdom_enabled":1},"vdom":{},)"
                R"("ha_slave":{"role":"slave"}}])"),
     {"||||root||||master||disabled||"}},
    {"LastOfDuplicateMembersWins",
     answerWith(R"([{"name":"a","name":"b","flags":["vdom_enabled"],"flags":"no","vdom":[{}],)"
                R"("ha_slave":[{"role":"slave","sn":"A","role":"master"}],"mr":1,"mr":"x",)"
                R"("os_ver":"6","ha_group_name":"","ha_group_name":"g"}])"),
     {"b||||root|||g|master||disabled||"}},
    {"NamesMatchOnlyInTheirOwnLetterCase",
     answerWith(R"([{"Name":"a","SN":"b","name":"c","IP":"d","Flags":"vdom_enabled"}])"),
     {"c||||root||||master||disabled||"}},
    {"EscapedNamesAndTexts",
     answerWith(R"([{"n\u0061me":"f\u00e9\"1\\","sn":"\ud83d\ude00","ip":"a\/b"}])"),
     {"f\u00e9\"1\\||\U0001F600|a/b|root||||master||disabled||"}},
    {"EntriesThatAreNotObjects",
     answerWith(R"([1,"x",null,[{"name":"in-array"}],{"name":"ok"},true])"),
     {"(not an object)", "(not an object)", "(not an object)", "(not an object)",
      "ok||||root||||master||disabled||", "(not an object)"}},
    {"LastDataAndLastResultWin",
     R"({"result":[{"data":[{"name":"old"}]}],"result":[{"data":[{"name":"a"}],"data":[{"name":"b"}]},)"
     R"({"data":[{"name":"second result"}]}]})",
     {"b||||root||||master||disabled||"}},
    {"DataThatIsNotAList", answerWith(R"({"name":"x"})"), {}},
    {"NoResult", R"({"id":1,"data":[{"name":"x"}]})", {}},
    {"FirstResultNotAnObject", R"({"result":[[{"data":[{"name":"x"}]}],{"data":[]}]})", {}},
    {"AnswerNotAnObject", R"([{"result":[{"data":[{"name":"x"}]}]}])", {}},
    {"NotJson",
     "{\"result\":[{\"data\":[{\"name\":\"x\"}]}]",
     {},
     "unmarshal error: the answer is not JSON / -"},
    {"TrailingText",
     answerWith(R"([{"name":"x"}])") + " x",
     {},
     "unmarshal error: the answer is not JSON / -"},
    {"TrailingBlanks",
     answerWith(R"([{"name":"x"}])") + " \n",
     {"x||||root||||master||disabled||"}},
    // Bytes that are not UTF-8 are kept as they are.
    {"InvalidUtf8", answerWith("[{\"name\":\"\xff\"}]"), {"\xff||||root||||master||disabled||"}},
    {"EmptyBody", "", {}, "unmarshal error: the answer is not JSON / -"},
    {"TooDeep",
     answerWith("[{\"name\":\"x\",\"more\":" + std::string(40, '[') + std::string(40, ']') + "}]"),
     {},
     "unmarshal error: the answer is not JSON / -"},
    {"DeepButAllowed",
     answerWith("[{\"name\":\"x\",\"more\":" + std::string(20, '[') + std::string(20, ']') + "}]"),
     {"x||||root||||master||disabled||"}},
    {"RefusedWithStatus",
     R"({"result":[{"Status":{"CODE":-11,"message":"No permission"},"data":[{"name":"x"}]}]})",
     {},
     "error status -11 : No permission / -11"},
    {"ExactStatusWinsOverOtherCase",
     R"({"result":[{"STATUS":{"code":-3,"message":"no"},"status":{"code":0},"data":[{"name":"x"}]}]})",
     {"x||||root||||master||disabled||"}},
};

class DeviceListTest : public testing::TestWithParam<ListCase> {};

// The streamed list is compared with the table and with the tree. The table catches an error both
// ways share, and the tree keeps the expected rows honest about what a full parse gives.
TEST_P(DeviceListTest, StreamingReadMatchesTheTree) {
  const ListCase& c = GetParam();
  const orvlib::DeviceList streamed = orvlib::deviceListOf(c.body, "root");
  EXPECT_EQ(linesOf(streamed), c.lines);
  EXPECT_EQ(verdictText(streamed), c.verdict);

  const orvlib::DeviceList tree = fromTree(c.body);
  EXPECT_EQ(linesOf(streamed), linesOf(tree));
  EXPECT_EQ(verdictText(streamed), verdictText(tree));
}

// The answer as the transport hands it over: in pieces cut anywhere, inside
// names, escapes, numbers and UTF-8 sequences. One reader serves every cut,
// as one serves every ADOM of a run.
TEST_P(DeviceListTest, AnswerInPiecesGivesTheSameList) {
  const ListCase& c = GetParam();
  const std::string_view body = c.body;
  // Reusing the reader means start() has to clear whatever the previous read left behind,
  // including a half-read record or a refused answer.
  orvlib::DeviceListReader reader("root");
  auto read = [&](const std::vector<std::string_view>& pieces) {
    // The size announced is that of the whole answer, not of the first piece.
    reader.start(body.size());
    // write() has to return true even for the bodies that are not JSON: a bad body is reported
    // only by the verdict from finish().
    for (auto piece : pieces) EXPECT_TRUE(reader.write(piece));
    return reader.finish();
  };
  // The bound is inclusive, so the first and last rounds pass an empty piece before or after the
  // whole body. It also lets the empty body run once, with two empty pieces.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    const orvlib::DeviceList list = read({body.substr(0, cut), body.substr(cut)});
    EXPECT_EQ(linesOf(list), c.lines) << "cut at " << cut;
    EXPECT_EQ(verdictText(list), c.verdict) << "cut at " << cut;
  }
  // Single bytes split every name, escape and number at all its positions at once, which no single
  // cut does. For the empty body the list is empty and finish() follows start() directly.
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  const orvlib::DeviceList list = read(bytes);
  EXPECT_EQ(linesOf(list), c.lines);
  EXPECT_EQ(verdictText(list), c.verdict);
}

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Answers, DeviceListTest, testing::ValuesIn(kLists),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever a member no row reads holds, the streaming read must find the
// answer JSON, and give its rows, exactly when a parse of the whole answer
// does, wherever the pieces are cut: a reader that passes such members over
// must judge them as the parser does.
struct PassedOver {
  // Pasted as raw text where a member's value belongs, so it need not be valid JSON; the empty
  // text leaves nothing between colon and comma.
  const char* value;
  // Whether the whole answer parses with the value in it, not the value alone, since the levels
  // around it count towards the depth limit.
  bool json;
};

// Several neighbours sit on either side of a limit. 1.5e-2147483647 equals 15 with exponent
// -2147483648, the lowest a 32-bit integer holds, while 1.55e-2147483647 would need 155 with
// -2147483649 and is refused. Among the escapes, a surrogate counts only as a high one followed
// directly by a low one. Raw control bytes are refused, but bytes that are not UTF-8 pass. The
// last two values are both balanced and differ only in depth.
const PassedOver kPassedOver[] = {
    {R"("plain")", true},
    {R"("")", true},
    {R"("all escapes \" \\ \/ \b \f \n \r \t")", true},
    {R"("\u00e9\u20AC\ud83d\ude00")", true},
    {"\"\xff\xfe not UTF-8\"", true},
    {"\"a control \x01 byte\"", false},
    {R"("\x")", false},
    {R"("\u12G4")", false},
    {R"("\ud83d")", false},
    {R"("\ud83dx")", false},
    {R"("\ude00")", false},
    {R"("\ud83d\u0041")", false},
    {"0", true},
    {"-0", true},
    {"-12.5e+3", true},
    {"1E-2", true},
    {"123456789012345678901234567890", true},
    {"0.12345678901234567890123", true},
    {"1.5e-2147483647", true},
    {"1.55e-2147483647", false},
    {"1e2147483648", false},
    {"12345678901234567890e2147483647", true},
    {"123456789012345678901e2147483647", false},
    {"-", false},
    {"01", false},
    {"1.", false},
    {".5", false},
    {"1e", false},
    {"1e+", false},
    {"+1", false},
    {"1.0e5x", false},
    {"NaN", false},
    {"-Infinity", false},
    {"true", true},
    {"false", true},
    {"null", true},
    {"tru", false},
    {"nul1", false},
    {"True", false},
    {"", false},
    {"[]", true},
    {"{}", true},
    {R"([1,[2,{"a":[null,"b"]}],{}])", true},
    {" \t\n\r[ 1 ,\n{ \"a\" : [ ] } ]\r\n", true},
    {R"({"install":[{"rev":1,"user":"admin","state":"done"}],"x":{"y":"z"}})", true},
    {"[1,]", false},
    {"[,1]", false},
    {"[1 2]", false},
    {R"({"a"})", false},
    {R"({"a":})", false},
    {R"({"a":1,})", false},
    {"{,}", false},
    {R"({"a" 1})", false},
    {"{1:2}", false},
    {"[}", false},
    {"{]", false},
    {"\"unterminated", false},
    {"[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]", true},
    {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", false},
};

// Shows the value itself, because these cases carry no name and are merely numbered in the test
// list.
void PrintTo(const PassedOver& c, std::ostream* out) { *out << c.value; }

class PassedOverTest : public testing::TestWithParam<PassedOver> {};

TEST_P(PassedOverTest, JudgedAsTheParserJudgesIt) {
  const std::string value = GetParam().value;
  // In a record, in a "vdom" element and in an "ha_slave" element, and under
  // a name that is kept only once its escape is read.
  const std::string bodies[] = {
      answerWith(R"([{"name":"x","other":)" + value + R"(,"sn":"y"}])"),
      answerWith(R"([{"name":"x","flags":["vdom_enabled"],"vdom":[{"oid":)" + value +
                 R"(,"name":"v"}]}])"),
      answerWith(R"([{"name":"x","ha_slave":[{"role":"slave","idx":)" + value + R"(,"sn":"m"}]}])"),
      answerWith(R"([{"n\u0061me":)" + value + R"(}])"),
  };
  for (const std::string& body : bodies) {
    const orvlib::DeviceList tree = fromTree(body);
    // Checks the table's own flag against the parser first, so a wrong entry stops here and is not
    // taken for a reader error.
    ASSERT_EQ(tree.verdict.has_value(), GetParam().json) << body;
    // The expected rows come from the tree and not from the table, since they depend on the value:
    // in the last body a text value such as "plain" becomes the device's name.
    const std::vector<std::string> lines = linesOf(tree);
    const std::string verdict = verdictText(tree);
    // One reader serves all cuts of a body, so reads that end in an error are followed by further
    // reads on the same object.
    orvlib::DeviceListReader reader("root");
    auto read = [&](const std::vector<std::string_view>& pieces) {
      reader.start(body.size());
      for (auto piece : pieces) EXPECT_TRUE(reader.write(piece));
      return reader.finish();
    };
    const std::string_view whole = body;
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
      const orvlib::DeviceList list = read({whole.substr(0, cut), whole.substr(cut)});
      EXPECT_EQ(linesOf(list), lines) << body << " cut at " << cut;
      EXPECT_EQ(verdictText(list), verdict) << body << " cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < whole.size(); ++i) bytes.push_back(whole.substr(i, 1));
    const orvlib::DeviceList list = read(bytes);
    EXPECT_EQ(linesOf(list), lines) << body;
    EXPECT_EQ(verdictText(list), verdict) << body;
  }
}

// No name generator here: the values hold quotes and brackets, which test names may not contain.
INSTANTIATE_TEST_SUITE_P(Values, PassedOverTest, testing::ValuesIn(kPassedOver));

// The observer gets the raw JSON element, before it becomes an entry, so the 7 that is not an
// object is passed on as well.
TEST(DeviceListTree, ObserverSeesEveryEntryInOrder) {
  const json::value answer = json::parse(answerWith(R"([{"name":"a"},7,{"name":"b"}])"));
  std::vector<std::string> seen;
  (void)orvlib::deviceListOf(
      answer, "root", [&](const json::value& entry) { seen.push_back(json::serialize(entry)); });
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"name":"a"})", "7", R"({"name":"b"})"}));
}

// A status code other than 0 ends the read before the data: the observer is not called and no
// entry is made, although the answer does hold a record.
TEST(DeviceListTree, RefusedAnswerIsNotWalked) {
  const json::value answer =
      json::parse(R"({"result":[{"status":{"code":-6,"message":"bad"},"data":[{"name":"a"}]}]})");
  int seen = 0;
  const auto list = orvlib::deviceListOf(answer, "root", [&](const json::value&) { ++seen; });
  EXPECT_EQ(seen, 0);
  EXPECT_TRUE(list.entries.empty());
  EXPECT_FALSE(list.verdict);
}

}  // namespace

// However the reader passes over the members of a record no row reads, the
// punctuation around them must be judged as the parser judges it: each
// record below, read in any two pieces and a byte at a time, gives what the
// whole answer's parse gives.
struct RecordShape {
  // Serves as the test's name, so it keeps to lower-case words joined by underscores. The struct
  // stands outside the unnamed namespace, so its own name must stay unique in the linked test
  // program.
  const char* name;
  // Everything that follows "data": in the answer. It may therefore close the array and add
  // further members, as escaped_quote_outside does.
  std::string records;
  bool json;
};

// Names ending in _kept repeat a break next to a member the rows use, where the plain ones place
// it next to a member passed over. The quote cases put escaped quotes, brackets and backslashes
// inside texts, which must not end the text or count as structure. In text_unclosed the missing
// quote makes the text run on to the next one, so name follows it without a comma.
const RecordShape kRecordShapes[] = {
    {"kept_after_left_out", R"([{"other":1,"name":"x","more":[{"a":"b"}],"sn":"s"}])", true},
    {"only_left_out", R"([{"a":1,"b":"2","c":null}])", true},
    {"empty", R"([{},{ },{"name":"x"}])", true},
    {"spaces", "[{ \"a\" :\t1 ,\r\n\"name\" : \"x\" , \"b\" : [ ] ,\"c\":{ } }]", true},
    {"same_name_twice", R"([{"other":1,"name":"x","other":2,"name":"y"}])", true},
    {"escaped_quote_left_out", R"([{"a":"x\"y","name":"q"}])", true},
    {"escaped_name", R"([{"a\"b":1,"n\u0061me":"q"}])", true},
    {"escaped_quote_kept", R"([{"name":"x\"y,}]{\\","a":1,"sn":"\\\"{"}])", true},
    {"escaped_quote_outside", R"([{"a":1}],"url":"\"[{\\\"","x":[{"name":"\"}"}])", true},
    {"not_objects", R"([1,{"a":1},"x",[{"b":2}],null])", true},
    {"comma_missing", R"([{"other":1 "sn":"y"}])", false},
    {"comma_missing_kept", R"([{"name":"x" "other":1}])", false},
    {"trailing_comma", R"([{"other":1,}])", false},
    {"trailing_comma_kept", R"([{"name":"x","other":1,}])", false},
    {"leading_comma", R"([{,"other":1}])", false},
    {"colon_missing", R"([{"other" 1}])", false},
    {"name_not_text", R"([{other:1}])", false},
    {"brace_too_many", R"([{"other":1}}])", false},
    {"bracket_closes", R"([{"other":1]])", false},
    {"bracket_closes_kept", R"([{"name":"x"]])", false},
    {"records_not_apart", R"([{"a":1}{"b":2}])", false},
    {"literal_run_on", R"([{"a":nullx}])", false},
    {"number_run_on", R"([{"a":1.2.3}])", false},
    {"hex", R"([{"a":0x1}])", false},
    {"value_missing", R"([{"a":,"name":"x"}])", false},
    {"unclosed", R"([{"a":1,"name":"x")", false},
    {"text_unclosed", R"([{"a":"x,"name":"x"}])", false},
};

void PrintTo(const RecordShape& c, std::ostream* out) { *out << c.name; }

class RecordShapeTest : public testing::TestWithParam<RecordShape> {};

TEST_P(RecordShapeTest, JudgedAsTheParserJudgesIt) {
  const std::string body = answerWith(GetParam().records);
  const orvlib::DeviceList tree = fromTree(body);
  // Stops when the table's flag and the parser disagree, before the reader is judged by either.
  ASSERT_EQ(tree.verdict.has_value(), GetParam().json) << body;
  const std::vector<std::string> lines = linesOf(tree);
  const std::string verdict = verdictText(tree);
  const std::string_view whole = body;
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    // A new reader for each cut, unlike in the tests above, so a mismatch here depends on this cut
    // alone and not on an earlier read.
    orvlib::DeviceListReader reader("root");
    reader.start(body.size());
    EXPECT_TRUE(reader.write(whole.substr(0, cut)));
    EXPECT_TRUE(reader.write(whole.substr(cut)));
    const orvlib::DeviceList list = reader.finish();
    EXPECT_EQ(linesOf(list), lines) << "cut at " << cut;
    EXPECT_EQ(verdictText(list), verdict) << "cut at " << cut;
  }
  // The same answer once more in single bytes, where each quote, backslash and comma arrives in a
  // write of its own.
  orvlib::DeviceListReader reader("root");
  reader.start(body.size());
  for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_TRUE(reader.write(whole.substr(i, 1)));
  const orvlib::DeviceList list = reader.finish();
  EXPECT_EQ(linesOf(list), lines);
  EXPECT_EQ(verdictText(list), verdict);
}

INSTANTIATE_TEST_SUITE_P(Records, RecordShapeTest, testing::ValuesIn(kRecordShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// Members far longer than a piece of the answer (texts, numbers, names,
// deep nesting): the same rows and verdict, in pieces of any size.
TEST(DeviceListLongMember, SameAsTheTreeInPieces) {
  // Longer than the largest fixed piece below, 16384 bytes, so the text covers whole pieces in
  // which it neither begins nor ends.
  const std::string big(70000, 'x');
  const std::string numbers = "[" + std::string(40000, '1') + "]";
  // The second record hides a raw control byte after 70000 good characters, so the refusal comes
  // only late in the text. The third nests 30000 arrays, far past the parser's depth limit. The
  // fifth makes the member's name the long part instead of its value.
  const std::string records[] = {
      R"([{"a":")" + big + R"(","name":"big"},{"name":"next"}])",
      R"([{"a":")" + big + "\x01" + R"(","name":"big"}])",
      R"([{"a":[)" + std::string(30000, '[') + std::string(30000, ']') + R"(],"name":"deep"}])",
      R"([{"a":)" + numbers + R"(,"name":"n"}])",
      R"([{")" + big + R"(":1,"name":"long name"}])",
  };
  for (const std::string& data : records) {
    const std::string body = answerWith(data);
    const orvlib::DeviceList tree = fromTree(body);
    // 1000 is no power of two, so its cuts fall at other offsets than those of 4096 and 16384. The
    // body's own size gives the whole answer in a single write.
    for (const std::size_t size :
         {std::size_t{1000}, std::size_t{4096}, std::size_t{16384}, body.size()}) {
      orvlib::DeviceListReader reader("root");
      reader.start(body.size());
      for (std::size_t at = 0; at < body.size(); at += size) {
        // substr() stops at the end of the body, so the last piece is simply shorter.
        EXPECT_TRUE(reader.write(std::string_view(body).substr(at, size)));
      }
      const orvlib::DeviceList list = reader.finish();
      // There is no table for these bodies: the tree alone says what is right, for the refused
      // ones too.
      EXPECT_EQ(linesOf(list), linesOf(tree)) << size;
      EXPECT_EQ(verdictText(list), verdictText(tree)) << size;
    }
  }
}
