// The progress line on a terminal: the real zuvedur runs under a
// pseudo-terminal against orvane-sim, and the same command runs again with
// pipes. On the terminal the line must appear and fit its width, every log
// line and output line must arrive whole (the same lines the pipes receive),
// and nothing may be left of the line at the end; in the pipes it must not
// appear at all.
#include "util/progress.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "terminal.hpp"
#include "tests/support/helpers.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::screenRows;

constexpr unsigned short kColumns = 60;

// Runs zuvedur in `cwd` with a pseudo-terminal `kColumns` wide.
TerminalRun onTerminal(const std::vector<std::string>& args, const fs::path& cwd,
                       std::function<void(pid_t, int, std::string_view)> whileRunning = {}) {
  TerminalOptions options;
  options.cwd = cwd;
  options.columns = kColumns;
  options.whileRunning = std::move(whileRunning);
  return runOnTerminal(args, options);
}

// The pieces of the bytes between carriage returns and line breaks.
std::vector<std::string> pieces(std::string_view bytes) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      out.push_back(std::exchange(piece, {}));
    } else {
      piece += c;
    }
  }
  out.push_back(piece);
  return out;
}

const std::regex kLogHeader(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}\] )");

// A log message without what differs from run to run: its time, the
// folder of the run and the stamps in file names.
std::string normalized(const std::string& line, const fs::path& dir) {
  std::string text = std::regex_replace(line, kLogHeader, "");
  for (auto at = text.find(dir.string()); at != std::string::npos; at = text.find(dir.string())) {
    text.replace(at, dir.string().size(), "<dir>");
  }
  return std::regex_replace(text, std::regex(R"(\d{12})"), "<stamp>");
}

struct Screen {
  std::vector<std::string> logLines;     // normalized
  std::vector<std::string> outputLines;  // what is not a log line
};

Screen split(const std::vector<std::string>& rows, const fs::path& dir) {
  Screen screen;
  for (const auto& row : rows) {
    if (std::regex_search(row, kLogHeader)) {
      screen.logLines.push_back(normalized(row, dir));
    } else {
      screen.outputLines.push_back(row);
    }
  }
  return screen;
}

struct Case {
  const char* name;
  json::object fleet;
  std::vector<std::string> args;   // after the login options
  const char* unit;                // of the progress line
  std::vector<std::string> drawn;  // texts the line must show, each after a carriage return
};

void checkOnTerminalAndInPipes(const Case& c) {
  SCOPED_TRACE(c.name);
  const std::regex progress("^\\d+/\\d+ " + std::string(c.unit) + ",");

  // With pipes: nothing of the line.
  SimServer pipedSim(c.fleet);
  TempDir pipedDir;
  RunOptions options;
  options.cwd = pipedDir.path();
  const RunResult piped = runZuvedur(withLogin(pipedSim, c.args), options);
  ASSERT_EQ(piped.status, 0) << piped.err;
  for (const std::string* text : {&piped.out, &piped.err}) {
    EXPECT_EQ(text->find('\r'), std::string::npos) << *text;
    EXPECT_FALSE(std::regex_search(*text, std::regex(" elapsed"))) << *text;
  }

  SimServer sim(c.fleet);
  TempDir dir;
  const TerminalRun run = onTerminal(withLogin(sim, c.args), dir.path());
  ASSERT_FALSE(run.timedOut) << run.bytes;
  EXPECT_EQ(run.status, 0) << run.bytes;

  // The line appears, with the expected texts, and never reaches the last
  // column.
  for (const auto& text : c.drawn) {
    EXPECT_NE(run.bytes.find("\r" + text), std::string::npos) << text << "\n" << run.bytes;
  }
  int drawings = 0;
  for (const auto& piece : pieces(run.bytes)) {
    if (!std::regex_search(piece, progress)) continue;
    ++drawings;
    EXPECT_LT(piece.size(), kColumns) << piece;
  }
  EXPECT_GE(drawings, 2) << run.bytes;

  // Every line arrives whole: what the terminal shows is what the pipes
  // received, and nothing is left of the line at the end.
  auto rows = screenRows(run.bytes);
  EXPECT_EQ(rows.back(), "") << "left on the screen at the end";
  rows.pop_back();
  const Screen screen = split(rows, dir.path());
  std::vector<std::string> pipedLog;
  for (const auto& line : lines(piped.err)) pipedLog.push_back(normalized(line, pipedDir.path()));
  EXPECT_EQ(screen.logLines, pipedLog);
  EXPECT_EQ(screen.outputLines, lines(piped.out));
  for (const auto& row : rows) EXPECT_FALSE(std::regex_search(row, progress)) << row;
}

// Five devices of one ADOM backed up one per batch: the line counts them
// and the bytes of their configuration files.
Case backupCase() {
  Fleet fleet;
  fleet.adom("root");
  for (const char* name : {"FW1", "FW2", "FW3", "FW4", "FW5"})
    fleet.device("root", deviceRecord(name));
  std::uint64_t bytes = 0;
  {
    SimServer sim(fleet);
    for (const char* name : {"FW1", "FW2", "FW3", "FW4", "FW5"})
      bytes += sim.config("root", name)->size();
  }
  return {"getConfigs",
          fleet.value(),
          {"getConfigs", "-size", "1"},
          "devices",
          {"0/5 devices, 0:00 elapsed", "5/5 devices, " + util::byteSizeText(bytes) + " saved, "}};
}

// Five ADOMs listed as CSV on the same terminal: the records arrive whole
// between the drawings.
Case listingCase() {
  Fleet fleet;
  for (const char* adom : {"A1", "A2", "A3", "A4", "A5"}) {
    fleet.adom(adom);
    fleet.device(adom, deviceRecord(std::string("FW-") + adom));
  }
  return {"listDevices",
          fleet.value(),
          {"listDevices", "-format", "csv"},
          "ADOMs",
          {"0/5 ADOMs, 0:00 elapsed", "4/5 ADOMs, "}};
}

TEST(Progress, OnATerminalOnlyAndNeverInTheWayOfALine) {
  for (const Case& c : {backupCase(), listingCase()}) checkOnTerminalAndInPipes(c);
}

// A restore of the demo's collected document counts its templates.
TEST(Progress, RestoreCountsTemplates) {
  const fs::path source = ZUVEDUR_SOURCE_DIR;
  TempDir shared;
  const fs::path file = shared / "sdwan.xml";
  {
    SimServer collected(json::parse(readFile(source / "demo/fleet-sdwan64.json")).as_object());
    auto collect =
        runZuvedur(withLogin(collected, {"workaroundSDWAN70", "-collect", "-file", file.string()}));
    ASSERT_EQ(collect.status, 0) << collect.err;
  }
  checkOnTerminalAndInPipes({"-restore",
                             json::parse(readFile(source / "demo/fleet-sdwan70.json")).as_object(),
                             {"workaroundSDWAN70", "-restore", "-file", file.string()},
                             "templates",
                             {"0/3 templates, 0:00 elapsed"}});
}

// A stop signal while the line is on the screen: whether the run ends at its
// next step (one signal) or at once (a second one), no part of the line
// stays and the log lines before the end are whole.
TEST(Progress, InterruptLeavesNoHalfLine) {
  const std::vector<std::pair<const char*, std::vector<int>>> cases = {
      {"one signal", {SIGINT}},
      {"a second signal ends the process at once", {SIGINT, SIGTERM}},
  };
  for (const auto& [name, signals] : cases) {
    SCOPED_TRACE(name);
    Fleet fleet;
    fleet.adom("root");
    for (const char* device : {"FW1", "FW2", "FW3"}) fleet.device("root", deviceRecord(device));
    fleet.fault({{"url", "/sys/proxy/json"}, {"action", "hang"}});
    SimServer sim(fleet);
    TempDir dir;
    bool sent = false;
    const auto run = onTerminal(withLogin(sim, {"getConfigs", "-size", "1"}), dir.path(),
                                [&](pid_t pid, int, std::string_view bytes) {
                                  if (sent || bytes.find("\r0/3 devices") == bytes.npos) return;
                                  for (int signal : signals) ::kill(pid, signal);
                                  sent = true;
                                });
    ASSERT_TRUE(sent) << run.bytes;
    ASSERT_FALSE(run.timedOut) << run.bytes;
    EXPECT_TRUE(run.status == 128 + signals.front() || run.status == 128 + signals.back())
        << run.status;
    auto rows = screenRows(run.bytes);
    EXPECT_EQ(rows.back(), "") << "left on the screen at the end:\n" << run.bytes;
    rows.pop_back();
    for (const auto& row : rows) {
      EXPECT_TRUE(std::regex_search(row, kLogHeader)) << row;
      EXPECT_EQ(row.find(" elapsed"), std::string::npos) << row;
    }
  }
}

}  // namespace
}  // namespace e2e
