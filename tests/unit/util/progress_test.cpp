/*
 * Checks the status line that shows counts, bytes and times on a terminal, and how it shares that
 * terminal with log lines. FakeScreen gathers the bytes of both in one string and lets the test
 * set the clock and the width, which makes timing and overwriting exact. The line is drawn on
 * construction, cleared before a log line, drawn again by a later update and removed by finish()
 * or the destructor.
 */
#include "util/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/helpers.hpp"

namespace {

using namespace std::chrono_literals;
using util::Level;
using util::ProgressClock;
using util::ProgressLine;
using util::ProgressState;

struct TextCase {
  const char* name;
  const char* unit;
  ProgressState state;
  // The text is cut to one character less: 20 columns leave the 19 characters "1/3 devices, 1.5
  // Ki", and 1 column leaves none.
  std::size_t columns;
  const char* expected;
};

// The time left is the elapsed time times the remaining count, divided by the count done: 42 s *
// 380 / 120 = 133 s, shown as 2:13. With nothing done there is no estimate, which also avoids
// dividing by zero. Times are rounded, so 1500 ms shows as 0:02. A missing byte count drops that
// part, while a count of 0 is shown.
TEST(ProgressText, ShowsCountsBytesElapsedAndTimeLeft) {
  const std::vector<TextCase> cases = {
      {"nothing done yet: no estimate",
       "devices",
       {0, 500, 0, 0s},
       80,
       "0/500 devices, 0 B saved, 0:00 elapsed"},
      {"estimate from the pace so far",
       "devices",
       {120, 500, 35ull << 20, 42s},
       80,
       "120/500 devices, 35.0 MiB saved, 0:42 elapsed, 2:13 left"},
      {"without bytes",
       "templates",
       {2, 3, std::nullopt, 10s},
       80,
       "2/3 templates, 0:10 elapsed, 0:05 left"},
      {"hours",
       "ADOMs",
       {1, 4, std::nullopt, 3725s},
       80,
       "1/4 ADOMs, 1:02:05 elapsed, 3:06:15 left"},
      {"all done", "ADOMs", {4, 4, std::nullopt, 1500ms}, 80, "4/4 ADOMs, 0:02 elapsed, 0:00 left"},
      {"cut to one less than the width", "devices", {1, 3, 1536, 30s}, 20, "1/3 devices, 1.5 Ki"},
      {"a terminal too narrow for any text", "devices", {1, 3, 1536, 30s}, 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::progressText(c.unit, c.state, c.columns), c.expected) << c.name;
  }
}

// Counts below 1024 are exact and have no decimals. The largest 64-bit count rounds to 16.0 EiB,
// so no bigger unit is needed.
TEST(ProgressText, ByteSizes) {
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {(1ull << 20) - 1, "1.0 MiB"},  // never "1024.0 KiB"
      {5ull << 30, "5.0 GiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(util::byteSizeText(bytes), expected);
}

// A terminal in memory that the logger writes to as well, with a clock the
// test moves.
class FakeScreen {
 public:
  FakeScreen() : logger("test") {
    logger.setLevel(Level::Info);
    // The logger passes a line without its end, so the line feed is added here, as a real terminal
    // would receive it.
    logger.setWriter([this](std::string_view line) {
      bytes.append(line);
      bytes += '\n';
    });
  }

  // The callbacks capture this, so the screen must outlive the progress line that uses them; the
  // tests declare it first for that reason.
  util::ProgressTerminal terminal(bool interactive = true, bool outputShared = false) {
    util::ProgressTerminal t;
    t.interactive = interactive;
    t.outputShared = outputShared;
    t.write = [this](std::string_view text) { bytes.append(text); };
    t.columns = [this] { return columns; };
    t.now = [this] { return now; };
    return t;
  }

  // Sees only what take() has not yet removed, so a test that wants the whole screen must not call
  // take() before.
  std::vector<std::string> rows() const { return testing_support::screenRows(bytes); }

  // Empties the buffer as it returns it, so each check sees the output of its own step.
  std::string take() { return std::exchange(bytes, {}); }

  util::Logger logger;
  std::string bytes;
  // Read through the callback, which lets a test resize the terminal midway.
  std::size_t columns = 80;
  ProgressClock::time_point now{};
};

// The message part of a log line.
std::string message(const std::string& row) {
  // A row without a header, such as the blank last one, is returned whole.
  auto end = row.find("] ");
  return end == std::string::npos ? row : row.substr(end + 2);
}

TEST(ProgressLine, ClearedBeforeEachLogLineAndDrawnAgainOnTheNextUpdate) {
  FakeScreen screen;
  {
    const std::string first = "0/3 devices, 0:00 elapsed";
    // Lives in an inner block so that its destructor has run before the rows are read.
    ProgressLine progress(screen.logger, "devices", 3, screen.terminal());
    EXPECT_EQ(screen.take(), "\r" + first);
    screen.now += 2s;
    screen.logger.info("Saved device %s", "FW1");
    // Clearing means going back to the start, covering the old text with as many spaces, and going
    // back again, so the log line begins in the first column.
    const std::string blank = "\r" + std::string(first.size(), ' ') + "\r";
    EXPECT_EQ(screen.bytes.substr(0, blank.size()), blank);
    EXPECT_EQ(screen.bytes[blank.size()], '[') << "then the log line";
    screen.now += 10ms;  // well within the redraw interval: the line is not on the screen
    // One of three took 2.01 s, so the other two need about 4.02 s, shown as 0:04.
    progress.update(1, 2048);
    EXPECT_TRUE(screen.bytes.ends_with("\r1/3 devices, 2.0 KiB saved, 0:02 elapsed, 0:04 left"));
    screen.logger.info("Saved device %s", "FW2");
    // No update came in between, so this call finds no line to clear.
    screen.logger.warning("Device %s was skipped", "FW3");
  }
  const auto rows = screen.rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(message(rows[0]), "Saved device FW1");
  EXPECT_EQ(message(rows[1]), "Saved device FW2");
  EXPECT_EQ(message(rows[2]), "Device FW3 was skipped");
  EXPECT_EQ(rows[3], "") << "the line is taken away at the end";
}

TEST(ProgressLine, RedrawsAFewTimesASecond) {
  FakeScreen screen;
  ProgressLine progress(screen.logger, "ADOMs", 10, screen.terminal());
  screen.take();
  screen.now += ProgressLine::kRedrawInterval - 1ms;
  progress.update(1);
  EXPECT_EQ(screen.take(), "") << "too soon after the last drawing";
  // The interval counts from the last drawing, not from the last update; otherwise this update, 1
  // ms after the previous one, would be too soon as well.
  screen.now += 1ms;
  progress.update(2);
  EXPECT_EQ(screen.take(), "\r2/10 ADOMs, 0:00 elapsed, 0:01 left");
}

TEST(ProgressLine, AShorterTextLeavesNoTailOfTheLongerOne) {
  FakeScreen screen;
  ProgressLine progress(screen.logger, "templates", 9, screen.terminal());
  screen.now += 1h;
  // Twelve columns leave room for 11 characters, "1/9 templat"; the rest of the longer text has to
  // be blanked.
  screen.columns = 12;  // the terminal got narrower
  progress.update(1);
  const auto rows = screen.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "1/9 templat");
  EXPECT_TRUE(screen.bytes.ends_with("\r1/9 templat")) << "the cursor ends after the text";
}

// Room is made only when the program's output goes to the same terminal; otherwise the line can
// stay and nothing is written.
TEST(ProgressLine, RoomForOutputOnlyWhenOutputSharesTheScreen) {
  for (bool shared : {false, true}) {
    FakeScreen screen;
    ProgressLine progress(screen.logger, "ADOMs", 5, screen.terminal(true, shared));
    screen.take();
    progress.makeRoomForOutput();
    const std::size_t width = std::string_view("0/5 ADOMs, 0:00 elapsed").size();
    EXPECT_EQ(screen.take(), shared ? "\r" + std::string(width, ' ') + "\r" : "") << shared;
  }
}

TEST(ProgressLine, FinishTakesTheLineAwayForGood) {
  FakeScreen screen;
  ProgressLine progress(screen.logger, "ADOMs", 5, screen.terminal());
  progress.finish();
  EXPECT_EQ(screen.rows(), std::vector<std::string>{""});
  screen.take();
  // An hour passes so that the redraw interval cannot be what keeps the update silent.
  screen.now += 1h;
  progress.update(3);
  screen.logger.info("done");
  EXPECT_EQ(screen.take().find('\r'), std::string::npos);
}

TEST(ProgressLine, NothingWhenNotWatchedOrInfoHidden) {
  struct Case {
    const char* name;
    bool interactive;
    Level level;
    std::size_t total;
  };
  const std::vector<Case> cases = {
      {"not a terminal", false, Level::Info, 3},
      {"INFO hidden by the logger level", true, Level::Unspecified, 3},
      {"INFO hidden by WARNING", true, Level::Warning, 3},
      {"nothing to do", true, Level::Info, 0},
  };
  for (const auto& c : cases) {
    FakeScreen screen;
    // Set before the line is built, because active() is checked right after construction.
    screen.logger.setLevel(c.level);
    {
      ProgressLine progress(screen.logger, "devices", c.total, screen.terminal(c.interactive));
      EXPECT_FALSE(progress.active()) << c.name;
      screen.now += 1h;
      progress.update(1, 10);
      screen.logger.error("failed");
      progress.makeRoomForOutput();
    }
    // Log lines contain no carriage return, so finding one would mean that the line was drawn or
    // cleared.
    EXPECT_EQ(screen.bytes.find('\r'), std::string::npos) << c.name;
  }
}

// Setting a writer is enough to change the answer of writesToStandardError(), even one that drops
// its text.
TEST(ProgressLine, NothingWhenTheLoggerWritesElsewhere) {
  util::Logger logger("test");
  EXPECT_TRUE(logger.writesToStandardError());
  logger.setLevel(Level::Info);
  logger.setWriter([](std::string_view) {});
  EXPECT_FALSE(logger.writesToStandardError());
  ProgressLine progress(logger, "devices", 3);
  EXPECT_FALSE(progress.active());
}

}  // namespace
