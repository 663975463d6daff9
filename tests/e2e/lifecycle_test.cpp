// The run's lifecycle end to end: stop signals in the middle of a run, the
// logout after failed runs, refused session files and -host values, the
// messages of a failed login and a failed workbook, and log lines holding
// server text with control characters.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>

#include "harness.hpp"
#include "orvanelib/sdwan/sdwan_document.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Templates in ADOMs A and B, with no interfaces: each is a lock, an add and
// two commits.
fs::path writeDocument(const TempDir& dir) {
  // One template per ADOM, A before B: a run stopped while it works on A has sent nothing for B
  // yet, and the interrupt test relies on that order.
  orvlib::SDWANData document;
  document.Version = 1;
  for (const auto& [adom, name] : {std::pair{"A", "T1"}, std::pair{"B", "T2"}}) {
    orvlib::SDWANTemplate tmpl;
    tmpl.Adom = adom;
    tmpl.Version = "6.4";
    tmpl.Name = name;
    document.Template.push_back(tmpl);
  }
  const fs::path file = dir / "sdwan.xml";
  writeFile(file, orvlib::encodeSDWANData(document));
  return file;
}

TEST(Lifecycle, InterruptedRestoreUnlocksLogsOutAndEndsWith130) {
  Fleet fleet;
  // Both ADOMs exist on the server, so missing requests for B can be put down to the signal and
  // not to an unknown ADOM.
  for (const char* adom : {"A", "B"}) fleet.adom(adom, {{"os_ver", "6.0"}, {"mr", 4}});
  fleet.set("sdwan70", json::object{{"workspace", true}});
  // A is locked, then its template's answer never comes: the signal finds
  // the run there, whatever the machine's speed.
  fleet.fault({{"method", "add"}, {"url", "/pm/wanprof/adom/A"}, {"action", "hang"}});
  SimServer sim(fleet);
  TempDir dir;
  const fs::path file = writeDocument(dir);

  RunOptions options;
  options.whileRunning = signalOnRequest(sim, "/pm/wanprof/adom/A", SIGINT);
  auto run = runZuvedur(withLogin(sim, {"workaroundSDWAN70", "-restore", "-file", file.string()}),
                        options);

  // A run ended by a signal reports 128 plus the signal's number: SIGINT is 2, so 130.
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_EQ(countLines(run.err, "Interrupted by SIGINT"), 1u) << run.err;
  EXPECT_EQ(countLines(run.err, "CRITICAL"), 0u) << run.err;
  EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
  EXPECT_FALSE(anyRequestTo(sim, "/adom/B/")) << "the run went on after the signal";
  // A released lock keeps its entry with depth 0. The entry must therefore exist first, which
  // proves that A was locked at all; the ASSERT also stops the test before at() would throw on a
  // missing key.
  const auto& locks = sim.state().at("fleet").at("sdwan70").at("locks").as_object();
  ASSERT_TRUE(locks.contains("A"));
  EXPECT_EQ(locks.at("A").at("depth"), 0);
  EXPECT_TRUE(sim.sessions().empty());
}

// SIGTERM is 15, so the status is 128 + 15 = 143.
TEST(Lifecycle, TerminatedBackupLogsOutAndEndsWith143) {
  Fleet fleet;
  fleet.adom("root");
  // The first batch's answer never comes: the signal finds the run there.
  fleet.fault({{"url", "/sys/proxy/json"}, {"action", "hang"}});
  // With -size 1 these four devices make four batches, one request each if the run were not
  // stopped.
  for (const char* device : {"FW1", "FW2", "FW3", "FW4"})
    fleet.device("root", deviceRecord(device));
  SimServer sim(fleet);
  TempDir dir;

  RunOptions options;
  options.cwd = dir.path();
  options.whileRunning = signalOnRequest(sim, "/proxy/", SIGTERM);
  auto run = runZuvedur(withLogin(sim, {"getConfigs", "-size", "1"}), options);

  EXPECT_EQ(run.status, 143) << run.err;
  EXPECT_EQ(countLines(run.err, "Interrupted by SIGTERM"), 1u) << run.err;
  EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
  EXPECT_LT(sim.requests("/sys/proxy/json").size(), 4u) << "every batch was still requested";
  // The run's working folder is the temporary one, so a half-written file left behind by the
  // signal would show up here under its .tmp- prefix.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }
}

TEST(Lifecycle, FailedRunsAfterTheLoginStillLogOut) {
  struct Case {
    const char* name;
    Strings command;
  };
  // The empty command leaves just the login options on the command line. The last case names a
  // real command whose input file does not exist.
  const Case cases[] = {
      {"missing command", {}},
      {"unknown command", {"noSuchCommand"}},
      {"failing command", {"workaroundSDWAN70", "-restore", "-file", "/nonexistent/sdwan.xml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the counts below per run: one login and one logout, not a
    // sum over the cases.
    Fleet fleet;
    fleet.adom("root");
    SimServer sim(fleet);
    auto run = runZuvedur(withLogin(sim, c.command));
    EXPECT_EQ(run.status, 1) << run.err;
    // The login must have happened, or the missing command would have failed too early to say
    // anything about the logout.
    EXPECT_EQ(sim.requests("sys/login/user").size(), 1u);
    EXPECT_EQ(sim.requests("sys/logout").size(), 1u);
    EXPECT_TRUE(sim.sessions().empty());
  }
}

// With -session the login outlives the process, even when the command fails: no logout is sent and
// the server still holds the one session.
TEST(Lifecycle, FailedRunWithSessionFileKeepsTheSession) {
  Fleet fleet;
  fleet.adom("root");
  SimServer sim(fleet);
  TempDir dir;
  auto run = runZuvedur(withLogin(sim, {"-session", (dir / "session").string(), "noSuchCommand"}));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(sim.requests("sys/logout").empty());
  EXPECT_EQ(sim.sessions().size(), 1u);
}

TEST(Lifecycle, OversizedSessionFileIsRefusedBeforeAnyRequest) {
  Fleet fleet;
  SimServer sim(fleet);
  TempDir dir;
  const fs::path big = dir / "session";
  // 64 * 1024 + 1 is 65537 bytes, one byte over 64 KiB, so the refusal is tested right at the
  // edge.
  writeFile(big, std::string(64 * 1024 + 1, 'a'));
  // /dev/zero never reaches an end of file, so a reader that waited for one would not return.
  for (const std::string& path : {std::string("/dev/zero"), big.string()}) {
    SCOPED_TRACE(path);
    auto run = runZuvedur(withLogin(sim, {"-session", path, "listDevices"}));
    EXPECT_EQ(run.status, 1);
    // A device is refused before it is read; a regular file past the cap when read.
    const char* cause = path == "/dev/zero" ? "not a regular file" : "file too large";
    EXPECT_NE(run.err.find("Error reading session file " + path + ": " + cause), std::string::npos)
        << run.err;
  }
  // Checked once after the loop, since both runs share this server: not even a login was sent.
  EXPECT_TRUE(sim.requests().empty());
}

TEST(Lifecycle, HostWithPortOrSchemeIsRefusedBeforeAnyConnection) {
  Fleet fleet;
  SimServer sim(fleet);
  struct Case {
    std::string host;
    std::string cause;
  };
  // The first case carries the simulator's real port, so a run that accepted the value could reach
  // the server and would be caught by the request check at the end.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(sim.port()), "holds a port"},
      {"https://127.0.0.1", "holds a scheme"},
      {"[::1]:8443", "holds a port"},
      {"orv.example/jsonrpc", "holds a path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto run = runZuvedur({"-host", c.host, "-password", "x", "listDevices"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Invalid -host \"" + c.host + "\": it " + c.cause +
                           "; use -host NAME -port N"),
              std::string::npos)
        << run.err;
  }
  EXPECT_TRUE(sim.requests().empty());
}

TEST(Lifecycle, FailedLoginWithoutPasswordSaysItWasEmpty) {
  Fleet fleet;
  SimServer sim(fleet);
  // The options are spelled out instead of taken from withLogin, because the password has to be
  // absent here.
  auto run = runZuvedur({"-host", sim.host(), "-port", std::to_string(sim.port()), "listDevices"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(countLines(run.err, "(the password was empty: give -password or -read-password)"), 1u)
      << run.err;

  // The counterpart: a wrong password fails as well, but the hint about an empty one would
  // mislead.
  auto withPassword = runZuvedur({"-host", sim.host(), "-port", std::to_string(sim.port()),
                                  "-password", "wrong", "listDevices"});
  EXPECT_EQ(withPassword.status, 1);
  EXPECT_EQ(withPassword.err.find("password was empty"), std::string::npos) << withPassword.err;
}

TEST(Lifecycle, FailedWorkbookNamesTheFile) {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1"));
  SimServer sim(fleet);
  TempDir dir;
  // The folder "missing" is never created, so the workbook has no place to go.
  const std::string target = (dir / "missing" / "devices.xlsx").string();
  auto run = runZuvedur(withLogin(sim, {"listDevices", "-excel", target}));
  // Refused before the listing, naming the file and its missing folder.
  EXPECT_EQ(run.status, 1);
  // The leading "] " closes the log line's time stamp and the final line break pins the end, so
  // neither a prefix nor a suffix can slip into the message.
  EXPECT_NE(run.err.find("] -excel: " + target + ": folder " + (dir / "missing").string() +
                         ": No such file or directory\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("[ERROR]"), std::string::npos) << run.err;
}

TEST(Lifecycle, ServerTextCannotForgeLogLines) {
  Fleet fleet;
  // The message holds a line break followed by a well-formed time stamp; written raw, it would
  // start what looks like a log line of its own.
  fleet.fault(
      json::object{{"url", "/dvmdb/adom"},
                   {"code", -6},
                   {"message", "denied\n[2026-01-01 00:00:00 +0000] forged\r\x1b[31m\x07"}});
  SimServer sim(fleet);
  auto run = runZuvedur(withLogin(sim, {"listDevices"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\x07'), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
  // Line breaks cannot be searched for like the bytes above, since the log has its own; instead no
  // line may begin with the forged stamp.
  for (const auto& line : lines(run.err)) {
    EXPECT_FALSE(line.starts_with("[2026-01-01")) << line;
  }
  // The control characters stay readable as escapes: the line break becomes a backslash and an n,
  // the byte 0x1b the four characters \x1b. The doubled backslashes here are C++ spelling for
  // single ones.
  EXPECT_NE(run.err.find("denied\\n[2026-01-01 00:00:00 +0000] forged\\r\\x1b[31m\\x07"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace e2e
