/*
 * Tests how log entries become text and which of them reach the writer. The formatter, the level
 * parser and the control-character escaping are called directly, the first with a fixed time so
 * that whole lines can be compared. The Logger tests install a writer that collects each text in a
 * vector, set a level, log, and then look at the collected texts. Their time stamps are not known
 * beforehand, so they match the end of a line, from the header's closing bracket on, or a part of
 * it.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace {

using util::Level;

// 2024-03-05 09:15:02 in the local zone, whatever the machine's zone is.
std::chrono::system_clock::time_point fixedTime() {
  // tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 15;
  local.tm_sec = 2;
  // A negative value lets mktime find out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

std::string stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(fixedTime());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  // The zone offset depends on the machine, so it is worked out for this very date instead of
  // being written into the expected texts.
  std::strftime(buf, sizeof buf, "%z", &local);
  return std::string("2024-03-05 09:15:02 ") + buf;
}

struct FormatCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // This level, not the entry's, picks the header: an Info entry under a Debug logger gets the
  // long one.
  Level loggerLevel;
  Level entryLevel;
  const char* file;
  unsigned line;
  const char* message;
  std::string expected;  // with @ standing for the time stamp
};

// gtest shows a case by its name in test listings.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

// Replaces every @, once per line of a multi-line text, so a case cannot expect a literal @.
std::string expand(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '@')
      out += stamp();
    else
      out += c;
  }
  return out;
}

class LogFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LogFormatTest, FormatsEntry) {
  const FormatCase& c = GetParam();
  util::LogEntry entry{c.entryLevel, "zuvedur", c.file, c.line, fixedTime(), c.message};
  EXPECT_EQ(util::defaultFormatter(entry, c.loggerLevel), expand(c.expected));
}

// The long header pads the level on the left to 8 characters, the file name on the left to 16 and
// the line number on the right to 5. Directories are dropped, and a longer name loses its end: the
// 17 characters of "session_handlings" become "session_handling". Each non-empty piece of a
// message gets its own header, and no line break is left at the end.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogFormatTest,
    ::testing::Values(
        FormatCase{"InfoShortHeader", Level::Info, Level::Info, "/src/a.cpp", 3, "Saving",
                   "[@] Saving"},
        FormatCase{"DebugLongHeaderCutsFileName", Level::Debug, Level::Debug,
                   "/x/session_handlings", 57, "m",
                   "[@    DEBUG zuvedur session_handling:57   ] m"},
        FormatCase{"InfoEntryUnderDebugLogger", Level::Debug, Level::Info, "orv-cli/000_main", 1234,
                   "m", "[@     INFO zuvedur         000_main:1234 ] m"},
        FormatCase{"UnspecifiedLoggerUsesLongHeader", Level::Unspecified, Level::Warning, "f.cpp",
                   9, "w", "[@  WARNING zuvedur            f.cpp:9    ] w"},
        FormatCase{"WarningLoggerShortHeader", Level::Warning, Level::Error, "f.cpp", 9, "e",
                   "[@] e"},
        FormatCase{"MultiLineSkipsEmptyPieces", Level::Info, Level::Info, "f.cpp", 1, "a\n\nb\n",
                   "[@] a\n[@] b"},
        FormatCase{"OnlyLineBreaksGiveEmptyText", Level::Info, Level::Info, "f.cpp", 1, "\n\n", ""},
        FormatCase{"EmptyMessage", Level::Info, Level::Info, "f.cpp", 1, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LevelTest, ParsesNamesIgnoringCase) {
  EXPECT_EQ(util::parseLevel("WARN"), Level::Warning);
  EXPECT_EQ(util::parseLevel("warning"), Level::Warning);
  EXPECT_EQ(util::parseLevel("Trace"), Level::Trace);
  EXPECT_EQ(util::parseLevel("unspecified"), Level::Unspecified);
  EXPECT_EQ(util::parseLevel("critical"), Level::Critical);
  // An unknown or empty name gives no level at all rather than a default one.
  EXPECT_FALSE(util::parseLevel("verbose"));
  EXPECT_FALSE(util::parseLevel(""));
}

TEST(LoggerTest, FiltersByEffectiveLevelAndKeepsUnformattedText) {
  util::Logger logger("zuvedur");
  std::vector<std::string> lines;
  logger.setWriter([&](std::string_view text) { lines.emplace_back(text); });
  logger.setLevel(Level::Info);
  logger.debug("hidden");
  // Without arguments a percent sign stands for itself; in the next call, which has arguments, it
  // must be doubled.
  logger.info("100% done");
  // The line break at the end of the format does not reach the writer, as the ends_with check
  // below shows.
  logger.info("%d%% of %s\n", 50, "x");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] 100% done"));
  EXPECT_TRUE(lines[1].ends_with("] 50% of x"));

  lines.clear();
  logger.setLevel(Level::Unspecified);  // the root's WARNING applies
  logger.info("hidden");
  logger.warning("shown");
  ASSERT_EQ(lines.size(), 1u);
  // With its own level unspecified the logger filters by the root's level but still writes the
  // long header.
  EXPECT_NE(lines[0].find("WARNING zuvedur"), std::string::npos);
  // The location in the header is that of the logging call, here in this test.
  EXPECT_NE(lines[0].find("log_test.cpp:"), std::string::npos);
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

class EscapeControlsTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControlsTest, ShowsControlCharactersAsEscapes) {
  EXPECT_EQ(util::escapeControls(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeControlsTest,
    ::testing::Values(EscapeCase{"PlainTextAndTabKept", "FW-1\tport 2 \xc3\xa9t\xc3\xa9",
                                 "FW-1\tport 2 \xc3\xa9t\xc3\xa9"},
                      EscapeCase{"LineBreaks", "a\nb\r\nc", "a\\nb\\r\\nc"},
                      EscapeCase{"TerminalSequences", "\x1b]0;title\x07\x1b[31mred\x7f",
                                 "\\x1b]0;title\\x07\\x1b[31mred\\x7f"},
                      EscapeCase{"NulAndOtherC0", std::string("a\0b\x01", 4), "a\\x00b\\x01"},
                      EscapeCase{"C1InUtf8",
                                 "x\xc2\x9b"
                                 "31m\xc2\x85y\xc2\xa0",
                                 "x\\u009b31m\\u0085y\xc2\xa0"},
                      EscapeCase{"LoneC2AtEnd", "x\xc2", "x\\xc2"},
                      EscapeCase{"NotUtf8", "c\xff\xfe-\xe2\x82\xac", "c\\xff\\xfe-\xe2\x82\xac"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggerTest, ArgumentsAreEscapedButTheFormatKeepsItsLineBreaks) {
  util::Logger logger("zuvedur");
  std::vector<std::string> lines;
  logger.setWriter([&](std::string_view text) { lines.emplace_back(text); });
  logger.setLevel(Level::Info);
  const std::string name = "FW\n[2024-01-01] forged\x1b[2J";
  // %q quotes what is already escaped: the carriage return becomes \r first, and quoting then
  // doubles that backslash.
  logger.info("Saved device %s: %q", name, std::string_view("a\rb"));
  // %v shows the error's message only; the -6 does not appear in the line.
  logger.error("first %v\nsecond", util::Error{"refused\nagain", -6});
  logger.info("count %d", 3);
  // The writer is called once per logging call, so the two-line message is a single element.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("] Saved device FW\\n[2024-01-01] forged\\x1b[2J: \"a\\\\rb\""))
      << lines[0];
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  // Two lines, each with its header: the break is the format's own.
  EXPECT_NE(lines[1].find("] first refused\\nagain\n["), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("] second"));
  EXPECT_TRUE(lines[2].ends_with("] count 3"));
}

// A worker's lines wait for the caller, who writes them in its own order;
// other threads keep writing at once.
TEST(LoggerTest, DeferredLinesAreWrittenWhenReplayed) {
  util::Logger logger("zuvedur");
  logger.setLevel(Level::Info);
  std::vector<std::string> lines;
  int beforeLine = 0;
  logger.setWriter([&](std::string_view text) { lines.emplace_back(text); });
  logger.setBeforeLine([&] { ++beforeLine; });
  std::vector<std::string> kept;
  std::thread worker([&] {
    // Holds back what this thread logs while it exists; the level still filters at the time of
    // logging, so "hidden" is not kept.
    util::DeferredLines deferred;
    logger.info("from %s", "the worker");
    logger.debug("hidden");
    logger.warning("second");
    kept = deferred.take();
  });
  // `kept` is filled by the worker, so it may be read only after the join.
  worker.join();
  logger.info("main first");
  ASSERT_EQ(kept.size(), 2u);
  ASSERT_EQ(lines.size(), 1u);
  logger.replay(kept);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("] main first"));
  EXPECT_TRUE(lines[1].ends_with("] from the worker"));
  EXPECT_TRUE(lines[2].ends_with("] second"));
  // The hook ran once for each line written: one from the main thread and two replayed.
  EXPECT_EQ(beforeLine, 3);
}

}  // namespace

TEST(LoggerTest, SecretsAreMaskedWhereverTheyOccur) {
  util::Logger logger("zuvedur");
  logger.setLevel(util::Level::Info);
  std::vector<std::string> lines;
  logger.setWriter([&](std::string_view text) { lines.emplace_back(text); });
  logger.addSecret("pa\"ss\nword");
  logger.addSecret("");                                     // nothing to mask
  // The secret holds a line break, yet one unbroken line comes out, so masking has to precede the
  // splitting into lines.
  logger.info("raw pa\"ss\nword in the format");            // as it is
  logger.info("argument %s", std::string("pa\"ss\nword"));  // escaped by the logger
  logger.info("quoted {\"passwd\":\"pa\\\"ss\\nword\"}");   // as JSON quotes it
  // An empty secret would match everywhere if it were searched for; this line must come out
  // unchanged.
  logger.info("nothing secret here");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with("] raw ***** in the format")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] argument *****")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("] quoted {\"passwd\":\"*****\"}")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("] nothing secret here")) << lines[3];
}

// A short secret is also an ordinary word or letter: it is masked where it
// stands as a whole value, never inside other text; a longer one wherever
// it occurs.
TEST(LoggerTest, ShortSecretsAreMaskedAsWholeValuesOnly) {
  struct Case {
    const char* secret;
    std::string format;
    std::string argument;  // logged through "%s" when not empty
    std::string expected;  // the line's message
  };
  // A short secret counts as a whole value when it is the entire argument, a quoted string or what
  // follows "Authorization: ". A colon before it is not enough, as "Send failed: login" shows, nor
  // is being a word within an argument. The last case has a secret of ten characters, which is
  // masked even inside a word.
  const Case cases[] = {
      {"x", "x509 error: certificate signed by unknown authority", "",
       "x509 error: certificate signed by unknown authority"},
      {"x", "password %s", "x", "password *****"},
      {"x", "quoted {\"passwd\":\"x\",\"user\":\"x509\"}", "",
       "quoted {\"passwd\":\"*****\",\"user\":\"x509\"}"},
      {"x", "value %q", "x", "value \"*****\""},
      {"login", "failed to login, please verify IP and credentials", "",
       "failed to login, please verify IP and credentials"},
      {"login", "Failed to connect %s", "failed to login", "Failed to connect failed to login"},
      {"login", "Authorization: login", "", "Authorization: *****"},
      {"login", "Send failed: login", "", "Send failed: login"},
      {"e", "Session file %s exists", "/tmp/e/session", "Session file /tmp/e/session exists"},
      {"e", "echo {\"passwd\":\"e\"}", "", "echo {\"passwd\":\"*****\"}"},
      {"e", "%s", "e", "*****"},
      {"Adm1n-pa55", "in a word: xAdm1n-pa55y", "", "in a word: x*****y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // A new logger for each case, because the writer refers to this round's `lines`.
    util::Logger logger("zuvedur");
    logger.setLevel(util::Level::Info);
    std::vector<std::string> lines;
    logger.setWriter([&](std::string_view text) { lines.emplace_back(text); });
    logger.addSecret(c.secret);
    if (c.argument.empty()) {
      logger.info(c.format);
    } else {
      logger.info(c.format, c.argument);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] " + c.expected)) << lines[0];
  }
}

// Bytes that are not UTF-8 never pass raw, whatever the argument's shape.
TEST(LoggerTest, ListsOfTextsAreEscapedToo) {
  util::Logger logger("zuvedur");
  logger.setLevel(util::Level::Debug);
  std::vector<std::string> lines;
  logger.setWriter([&](std::string_view text) { lines.emplace_back(text); });
  // %v writes a list in brackets with spaces between its elements, each of them escaped.
  logger.debug("List of found devices to backup: %v",
               std::vector<std::string>{"FW\xff(root)", "FW\n2(root)"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] List of found devices to backup: [FW\\xff(root) FW\\n2(root)]"))
      << lines[0];
}
