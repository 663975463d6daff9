// Guards against the costly mistakes of a hurried run: a selection that
// selects nothing, a global option after the command name, a session file
// that is not a file, a server that echoes secrets, a workbook cut short.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

Fleet thirteenDevices() {
  Fleet fleet;
  fleet.adom("root");
  for (int i = 1; i <= 13; ++i) {
    auto record = deviceRecord("FW" + std::to_string(i));
    record["sn"] = "SN" + std::to_string(i);
    fleet.device("root", record);
  }
  return fleet;
}

TEST(Guards, SelectionThatSelectsNothingFails) {
  struct Case {
    Strings options;
    int status;
    const char* error;  // null: none
    std::size_t regexErrors;
  };
  const Case cases[] = {
      {{"-device", "NOPE"}, 1, R"(No device matches -device "NOPE")", 0},
      {{"-device", "["}, 1, R"(No device matches -device "[")", 1},
      {{"-sn", "NOPE"}, 1, R"(No device matches -sn "NOPE")", 0},
      {{"-device", "FW13"}, 0, nullptr, 0},
  };
  SimServer sim(thirteenDevices());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    TempDir out;
    Strings command = {"getConfigs", "-directory", out.path().string()};
    command.insert(command.end(), c.options.begin(), c.options.end());
    auto run = runZuvedur(withLogin(sim, command));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(count(run.err, "Regex error: "), c.regexErrors) << run.err;
    if (c.error != nullptr) {
      EXPECT_EQ(count(run.err, std::string("] ") + c.error), 1u) << run.err;
    } else {
      EXPECT_EQ(run.err.find("No device matches"), std::string::npos) << run.err;
    }
  }
  // Without a selection option an empty fleet is still a success.
  Fleet empty;
  empty.adom("root");
  SimServer none(empty);
  TempDir out;
  auto run = runZuvedur(withLogin(none, {"getConfigs", "-directory", out.path().string()}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Backup summary: selected 0,"), std::string::npos) << run.err;
}

// A global option after the command name: the existing lines and status,
// and one line that says where the option goes.
TEST(Guards, GlobalOptionAfterTheCommandIsNamed) {
  Fleet fleet;
  fleet.adom("root");
  SimServer sim(fleet);
  const std::string hint = "-adom is a global option: put it before the command name";

  auto unknown = runZuvedur(withLogin(sim, {"listDevices", "-nope", "X"}));
  auto misplaced = runZuvedur(withLogin(sim, {"listDevices", "-adom", "X"}));
  EXPECT_NE(unknown.status, 0);
  EXPECT_EQ(misplaced.status, unknown.status) << misplaced.err;
  EXPECT_EQ(unknown.err.find("global option"), std::string::npos) << unknown.err;
  EXPECT_NE(misplaced.err.find("flag provided but not defined: -adom\n" + hint + "\n"),
            std::string::npos)
      << misplaced.err;
  EXPECT_EQ(count(misplaced.err, hint), 1u);

  // The password after the command name leaves the login without one.
  auto run = runZuvedur({"-host", sim.host(), "-port", std::to_string(sim.port()), "-user",
                         std::string(kUser), "listDevices", "-password", std::string(kPassword)});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("the password was empty"), std::string::npos) << run.err;
  EXPECT_EQ(count(run.err, "] -password is a global option: put it before the command name"), 1u)
      << run.err;
  // The host after the command name: the usage failure says so too.
  auto noHost = runZuvedur({"listDevices", "-host", sim.host()});
  EXPECT_EQ(noHost.status, 1);
  EXPECT_NE(noHost.err.find("Orvane host must be specified!\n-host is a global option: put it "
                            "before the command name\n\n"),
            std::string::npos)
      << noHost.err;
}

// A session file that is not a regular file is refused at once, before
// anything is sent.
TEST(Guards, SessionFileMustBeARegularFile) {
  Fleet fleet;
  fleet.adom("root");
  SimServer sim(fleet);
  TempDir dir;
  const fs::path fifo = dir / "session.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    RunOptions options;
    options.timeout = std::chrono::seconds(20);
    auto run = runZuvedur(withLogin(sim, {"-session", path, "listDevices"}), options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Error reading session file " + path + ": not a regular file"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(sim.requests().empty());
  }
}

// A server that quotes the request in its refusal: the session string (new
// or stored) never reaches a line, nor does the password.
TEST(Guards, EchoedSecretsAreMasked) {
  Fleet fleet;
  fleet.adom("root");
  fleet.fault({{"method", "get"},
               {"url", "/dvmdb/adom"},
               {"code", -11},
               {"message", "cannot serve"},
               {"echo", true}});
  SimServer sim(fleet);
  TempDir dir;
  const std::string file = (dir / "session").string();
  for (int round = 0; round < 2; ++round) {  // a new session, then the stored one
    SCOPED_TRACE(round);
    auto run = runZuvedur(withLogin(sim, {"-loglevel", "trace", "-session", file, "listDevices"}));
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string session = readFile(file);
    ASSERT_FALSE(session.empty());
    EXPECT_NE(run.err.find("cannot serve: request {"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("*****"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(session), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kPassword), std::string::npos) << run.err;
  }
}

// A short password is also a word or a letter of ordinary text: the log
// keeps that text whole and masks the password only where it stands alone.
TEST(Guards, ShortPasswordsDoNotGarbleTheLog) {
  struct Case {
    const char* password;
    bool loginWorks;
    bool wrongHost;    // a certificate for another name: an "x509 error" line
    const char* kept;  // a text of the log that holds the password's letters
  };
  const Case cases[] = {
      {"x", false, true, "x509 error: "},
      {"login", false, false, "failed to login, please verify IP and credentials"},
      {"e", true, false, "] Request {\"method\":\"get\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    Fleet fleet;
    fleet.adom("root");
    fleet.user("short", c.loginWorks ? c.password : "another");
    SimOptions options;
    if (c.wrongHost) options = {tls().wrongHostCert, tls().wrongHostKey};
    SimServer sim(fleet, options);
    auto run = runZuvedur({"-host", sim.host(), "-port", std::to_string(sim.port()), "-user",
                           "short", "-password", c.password, "-loglevel", "trace", "listDevices"});
    EXPECT_EQ(run.status, c.loginWorks ? 0 : 1) << run.err;
    EXPECT_NE(run.err.find(c.kept), std::string::npos) << run.err;
  }
}

// A device list cut short, by an interrupt or by a failed ADOM, leaves an
// earlier workbook as it was and no temporary file beside it.
TEST(Guards, IncompleteListKeepsTheEarlierWorkbook) {
  Fleet fleet;
  for (const char* adom : {"a", "b", "c"}) {
    fleet.adom(adom);
    for (int i = 1; i <= 4; ++i) fleet.device(adom, deviceRecord(adom + std::to_string(i)));
  }
  struct Case {
    const char* what;
    json::object fault;
    bool interrupt;
    int status;
  };
  const Case cases[] = {
      {"interrupted",
       {{"method", "get"}, {"url", "/dvmdb/adom/b/device"}, {"action", "hang"}},
       true,
       130},
      {"failed ADOM",
       {{"method", "get"}, {"url", "/dvmdb/adom/b/device"}, {"code", -20}},
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fleet faulty = fleet;
    faulty.fault(c.fault);
    SimServer sim(faulty);
    TempDir dir;
    const fs::path book = dir / "dev.xlsx";
    writeFile(book, "the complete workbook of yesterday");
    RunOptions options;
    options.cwd = dir.path();
    bool sent = false;
    if (c.interrupt) {
      options.whileRunning = [&](pid_t pid, std::string_view) {
        if (!sent && !sim.requests("/dvmdb/adom/b/device").empty()) {
          sent = true;
          ::kill(pid, SIGINT);
        }
      };
    }
    auto run = runZuvedur(withLogin(sim, {"listDevices", "-excel", "dev.xlsx"}), options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find("The Excel file dev.xlsx is not written: the device list is incomplete"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(readFile(book), "the complete workbook of yesterday");
    Strings names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, Strings{"dev.xlsx"});
  }
}

// A getConfigs run removes the temporary files an earlier run left behind
// in its folder once they are an hour old; a younger one may be a
// concurrent run's and stays.
TEST(Guards, StaleTemporaryFilesAreRemoved) {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1"));
  SimServer sim(fleet);
  TempDir out;
  const fs::path stale = out / ".tmp-Ab12Cd";
  const fs::path fresh = out / ".tmp-Ef34Gh";
  const fs::path other = out / ".tmp-notours";  // not a name a run makes
  for (const auto& path : {stale, fresh, other}) writeFile(path, "partial");
  const auto twoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(stale, twoHoursAgo);
  fs::last_write_time(other, twoHoursAgo);

  auto run = runZuvedur(withLogin(sim, {"getConfigs", "-directory", out.path().string()}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(count(run.err,
                  "] Removed 1 temporary files older than one hour left by an "
                  "earlier run"),
            1u)
      << run.err;

  // Nothing to remove: nothing said.
  auto again = runZuvedur(withLogin(sim, {"getConfigs", "-directory", out.path().string()}));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("temporary files"), std::string::npos) << again.err;
}

// The device lists are read as they arrive: the cap of the answers held
// whole does not apply to them.
TEST(Guards, DeviceListsAreNotHeldToTheWholeAnswerCap) {
  Fleet fleet;
  fleet.adom("root");
  fleet.fault({{"method", "get"},
               {"url", "/dvmdb/adom/root/device"},
               {"action", "oversized"},
               {"size", 300000},
               {"chunked", true}});
  SimServer sim(fleet);
  TempDir out;
  RunOptions options;
  options.env = {{"ZUVEDUR_MAX_WHOLE_ANSWER_BYTES", "100000"}};
  for (const Strings& command :
       {Strings{"listDevices"}, Strings{"getConfigs", "-directory", out.path().string()}}) {
    SCOPED_TRACE(command.front());
    auto run = runZuvedur(withLogin(sim, command), options);
    EXPECT_EQ(run.err.find("is larger than"), std::string::npos) << run.err;
  }
  EXPECT_EQ(sim.requests("/dvmdb/adom/root/device").size(), 2u);
}

}  // namespace
}  // namespace e2e
