// The front end end to end: options, usage texts, exit statuses, the session
// file, login and logout, command lookup and the console password prompt,
// with the real zuvedur binary against orvane-sim.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "harness.hpp"
#include "terminal.hpp"
#include "tests/support/helpers.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::text;

// The tests compare this text byte for byte, spaces and tabs included. A new option, default or
// help wording in the program has to be repeated here, or every test that expects the usage fails.
// The heading is built from ZUVEDUR_BIN, so it follows the path of the binary under test.
const std::string kUsage =
    std::string("Usage of ") + ZUVEDUR_BIN +
    ":\n"
    "  -adom string\n"
    "    \tSet Orvane ADOM\n"
    "  -ca-file file\n"
    "    \tTrust only the CA certificates in file (PEM) for the server's certificate\n"
    "  -commands\n"
    "    \tShow available commands and exit\n"
    "  -host string\n"
    "    \tSet Orvane host\n"
    "  -loglevel string\n"
    "    \tLog level (trace|debug|info|warn|error|critical) (default \"info\")\n"
    "  -password string\n"
    "    \tSet Orvane password\n"
    "  -password-file file\n"
    "    \tRead Orvane password from the first line of file (mode 0600)\n"
    "  -port uint\n"
    "    \tSet Orvane port (default 443)\n"
    "  -profile name\n"
    "    \tApply the global options of profile name from the configuration file\n"
    "  -read-password\n"
    "    \tAsk for Orvane password on standard input\n"
    "  -session string\n"
    "    \tFile where session string is saved\n"
    "  -user string\n"
    "    \tSet Orvane user (default \"admin\")\n"
    "  -version\n"
    "    \tShow version and exit\n";

// Tests expect this listing on standard error, often as the very end of it. Adjacent literals
// join, so "Excel " and "export)" form one line, as do "or " and "restore"; only the \n marks
// break lines.
const std::string kCommandList =
    "Following commands are available:\n"
    "- getConfigs                    : Retrieve config files from Vexors reachable by Orvane\n"
    "- listDevices                   : List devices managed by Orvane (with possible Excel "
    "export)\n"
    "- workaroundSDWAN70             : Save SD-WAN configuration to a file from ORV 6.4 or "
    "restore a file to ORV 7.0\n";

// The trailing space belongs to the prompt and no line break follows it. runTyping waits for
// exactly this text before it types, so a changed wording means the input is not sent. "admin" is
// the default of -user.
const std::string kPrompt = "Password for user \"admin\": ";

// The messages of the log lines in `err` (the header in brackets removed);
// other lines are left out.
std::vector<std::string> logMessages(std::string_view err) {
  std::vector<std::string> out;
  for (const auto& line : lines(err)) {
    // Only log lines start with a bracket; usage texts, the command listing and plain messages
    // such as "Missing command!" are dropped here, so tests look for those in the raw text.
    if (!line.starts_with("[")) continue;
    // The first "] " ends the header, so a later one stays in the message: "[a] b] c" gives "b]
    // c". A line that opens a bracket but has no "] " is left out.
    const auto end = line.find("] ");
    if (end != std::string::npos) out.push_back(line.substr(end + 2));
  }
  return out;
}

// Compares whole messages, not parts of them, so a caller must give the full text, including any
// path or reason at its end.
bool hasMessage(std::string_view err, std::string_view message) {
  const auto messages = logMessages(err);
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// The URLs stay in the order of the simulator's request list, which lets tests check the sequence
// of calls, such as login first and logout last.
std::vector<std::string> urls(const SimServer& sim) {
  std::vector<std::string> out;
  for (const auto& request : sim.requests()) out.push_back(text(request, "url"));
  return out;
}

bool serverKnowsSession(const SimServer& sim, std::string_view session) {
  // The state is kept in a local object because the loop walks an array inside it; looping
  // directly over a temporary would leave the reference dangling.
  const json::object state = sim.state();
  for (const auto& known : state.at("sessions").as_array()) {
    // The type check comes first so that get_string is only called on a string; other entries
    // count as no match.
    if (known.is_string() && known.get_string() == session) return true;
  }
  return false;
}

// Gives 0 when stat fails, so a missing file cannot pass a comparison with 0600.
unsigned permissionsOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
  // regular file with mode 0100600 gives 0600.
  return info.st_mode & 07777;
}

// ------------------------------------------------------------- no server

TEST(FrontendTest, VersionOnly) {
  // No case names a host, so the answer must come before the check for one. The second also gives
  // a trace level and a command, and neither has an effect.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version", "-loglevel", "trace", "listDevices"}, {"-version=true"}}) {
    auto run = runZuvedur(args);
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_EQ(run.out, "p2.2\n");
    EXPECT_EQ(run.err, "");  // not even a trace line
  }
}

TEST(FrontendTest, ParserRejectsBeforeVersionIsAnswered) {
  // The whole option list is parsed before -version is acted on. In the first order -version has
  // already been read when -nope is reached, and still nothing goes to standard output.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-version", "-nope"}, {"-nope", "-version"}}) {
    auto run = runZuvedur(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "flag provided but not defined: -nope\n" + kUsage);
  }
}

TEST(FrontendTest, RejectedOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  // 18446744073709551616 is 2^64, one above the largest 64-bit unsigned value: it is well formed
  // but too large, so its message differs from those for "https" and "-1". In the -commands case a
  // later error wins over an option that alone would end with status 0.
  const Case cases[] = {
      {{"-port", "https"}, "invalid value \"https\" for flag -port: parse error"},
      {{"-port=-1"}, "invalid value \"-1\" for flag -port: parse error"},
      {{"-port", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -port: value out of range"},
      {{"-read-password=yes"}, "invalid boolean value \"yes\" for -read-password: parse error"},
      {{"-commands", "-host"}, "flag needs an argument: -host"},
      {{"---host", "h"}, "bad flag syntax: ---host"},
  };
  for (const auto& c : cases) {
    auto run = runZuvedur(c.args);
    EXPECT_EQ(run.status, 2) << c.diagnostic;
    // One line break separates the diagnostic from the usage, while the messages for a missing
    // host or user are followed by an empty line.
    EXPECT_EQ(run.err, c.diagnostic + "\n" + kUsage);
    EXPECT_EQ(run.out, "");
  }
}

TEST(FrontendTest, HelpListsTheOptions) {
  for (std::string help : {"-h", "-help", "--help"}) {
    // Parsing stops at the help option, so the unknown -nope behind it is not reported and the
    // status is 0, not 2. The trace level in front adds no log line either.
    auto run = runZuvedur({"-loglevel", "trace", help, "-nope"});
    EXPECT_EQ(run.status, 0) << help;
    EXPECT_EQ(run.err, kUsage);
    EXPECT_EQ(run.out, "");
  }
}

TEST(FrontendTest, CommandsWithoutHostOrUser) {
  // The empty user would be refused in a normal run, and no host is given; -commands is answered
  // before both checks.
  auto run = runZuvedur({"-user", "", "-commands"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, kCommandList);
  EXPECT_EQ(run.out, "");
}

TEST(FrontendTest, RegistrationTracesComeFirst) {
  auto run = runZuvedur({"-loglevel", "trace", "-commands"});
  EXPECT_EQ(run.status, 0);
  // Each command registers in turn, in the same order as the listing, and a new command adds two
  // messages here as well as a line in kCommandList.
  EXPECT_EQ(
      logMessages(run.err),
      (std::vector<std::string>{
          "getConfigs: registering myself", "Registering command \"getConfigs\"",
          "listDevices: registering myself", "Registering command \"listDevices\"",
          "workaroundSDWAN70: registering myself", "Registering command \"workaroundSDWAN70\""}));
  // logMessages drops the listing, so the comparison above cannot tell where it was printed. This
  // check on the raw text shows that it directly follows the last trace.
  EXPECT_TRUE(run.err.ends_with("]" + std::string(" Registering command \"workaroundSDWAN70\"\n") +
                                kCommandList));
}

TEST(FrontendTest, LogLevelNames) {
  struct Case {
    std::string level;
    bool accepted;
  };
  // Names are matched without regard to case, and "warning" and "unspecified" are taken although
  // the usage does not list them. Nothing is trimmed: "info " with its trailing space is refused,
  // as is an empty name.
  const Case cases[] = {{"WARN", true},        {"warning", true},     {"Trace", true},
                        {"unspecified", true}, {"UNSPECIFIED", true}, {"critical", true},
                        {"verbose", false},    {"", false},           {"info ", false}};
  for (const auto& c : cases) {
    auto run = runZuvedur({"-loglevel", c.level, "-commands"});
    if (c.accepted) {
      EXPECT_EQ(run.status, 0) << c.level;
      // Only the end is compared, because the trace level puts registration messages in front of
      // the listing.
      EXPECT_TRUE(run.err.ends_with(kCommandList)) << c.level;
    } else {
      // A bad level passes the option parser and is refused afterwards, hence status 1 without the
      // usage text, where a parser error gives 2.
      EXPECT_EQ(run.status, 1) << c.level;
      EXPECT_EQ(run.err, "Invalid log level: " + c.level);  // no line break
    }
    EXPECT_EQ(run.out, "");
  }
}

TEST(FrontendTest, HostAndUserAreRequired) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An empty host counts as no host, and a command name does not change that. The user has a
  // default, so its check can only fail when -user is given an empty value.
  const Case cases[] = {
      {{}, "Orvane host must be specified!\n\n"},
      {{"-host", "", "listDevices"}, "Orvane host must be specified!\n\n"},
      {{"-host", "h", "-user", ""}, "Orvane username must be specified!\n\n"},
  };
  for (const auto& c : cases) {
    auto run = runZuvedur(c.args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.err, c.message + kUsage);
    EXPECT_EQ(run.out, "");
  }
}

// ------------------------------------------------------------ with server

class FrontendServerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test gets its own simulator and
  // directory, and its request list starts with its own runs.
  SimServer sim{Fleet{}};
  TempDir dir;
};

TEST_F(FrontendServerTest, MissingCommandAfterLogin) {
  auto run = runZuvedur(loginArgs(sim));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Missing command!\n\n" + kCommandList);
  // A failed run still closes its session.
  EXPECT_EQ(urls(sim), (std::vector<std::string>{"sys/login/user", "sys/logout"}));
}

TEST_F(FrontendServerTest, UnknownCommandIsCaseSensitive) {
  // The options behind the unknown name are not parsed as global ones: the complaint is about the
  // command, not about -excel.
  auto run = runZuvedur(withLogin(sim, {"listdevices", "-excel", "x.xlsx"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Unknown command \"listdevices\"\n\n" + kCommandList);
  EXPECT_EQ(urls(sim), (std::vector<std::string>{"sys/login/user", "sys/logout"}));
}

// Each comparison of the lookup is the registry's unit test; here the
// lookup's trace reaches the log, and the logout follows the failed lookup.
TEST_F(FrontendServerTest, LookupTraces) {
  auto run = runZuvedur(withLogin(sim, {"-loglevel", "trace", "ListDevices"}));
  EXPECT_EQ(run.status, 1);
  const auto messages = logMessages(run.err);
  // The slice below starts six messages before the end, so a shorter list must stop the test here.
  ASSERT_GE(messages.size(), 6u);
  // The lookup, then the logout that ends every run after a login.
  EXPECT_TRUE(messages.back().starts_with("Logout request {exec [{sys/logout ")) << messages.back();
  // The range ends one before the last message, which leaves the five lookup traces without the
  // logout. Every registered name is compared before the command is called unknown.
  EXPECT_EQ(
      std::vector<std::string>(messages.end() - 6, messages.end() - 1),
      (std::vector<std::string>{
          "Looking for command \"ListDevices\"", "Found different command \"getConfigs\"",
          "Found different command \"listDevices\"",
          "Found different command \"workaroundSDWAN70\"", "Command \"ListDevices\" unknown"}));
  EXPECT_NE(run.err.find("Unknown command \"ListDevices\"\n\n" + kCommandList), std::string::npos);
}

TEST_F(FrontendServerTest, OneLogoutAfterTheCommandWithoutSessionFile) {
  auto run = runZuvedur(withLogin(sim, {"listDevices"}));
  EXPECT_EQ(run.status, 0) << run.err;
  auto seen = urls(sim);
  // At least a login, one request of the command and the logout. What the command itself sends is
  // not fixed here; only the two ends and the number of logouts are.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), "sys/login/user");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "sys/logout"), 1);
  EXPECT_EQ(seen.back(), "sys/logout");  // after everything the command sent
  // Looks at the server's side: the logout really closed the session and was not merely sent.
  EXPECT_TRUE(sim.state().at("sessions").as_array().empty());
}

TEST_F(FrontendServerTest, CommandOptionsAreNotGlobal) {
  // -loglevel after the command name belongs to listDevices, which has none.
  auto run = runZuvedur(withLogin(sim, {"listDevices", "-loglevel", "debug"}));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("flag provided but not defined: -loglevel\n"), std::string::npos);
  // A debug line would mean that the option had changed the global level. The next check shows
  // that the global usage text is not printed for a command's own option error.
  EXPECT_EQ(run.err.find(" DEBUG "), std::string::npos);
  EXPECT_EQ(run.err.find("Usage of " + std::string(ZUVEDUR_BIN)), std::string::npos);
}

TEST_F(FrontendServerTest, LoginFailure) {
  auto args = loginArgs(sim);
  // The password value is the last element of loginArgs, so it is overwritten in place, and the
  // command must be appended after that.
  args.back() = "wrong";
  args.push_back("listDevices");
  auto run = runZuvedur(args);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(hasMessage(run.err, "failed to login, please verify IP and credentials")) << run.err;
  EXPECT_EQ(run.err.find("wrong"), std::string::npos);  // the password is never shown
  // Without a session there is nothing to log out of, and the command is not started.
  EXPECT_EQ(urls(sim), std::vector<std::string>{"sys/login/user"});
}

// --------------------------------------------------------------- sessions

TEST_F(FrontendServerTest, MissingSessionFileIsCreatedWithTheSession) {
  const fs::path file = dir / "session";
  auto run = runZuvedur(withLogin(sim, {"-session", file.string(), "listDevices"}));
  EXPECT_EQ(run.status, 0) << run.err;
  // The file must hold the bare session string, because serverKnowsSession compares it whole; even
  // a trailing line break would make it unknown.
  const std::string stored = readFile(file);
  EXPECT_EQ(stored.size(), 32u);
  EXPECT_TRUE(serverKnowsSession(sim, stored));  // not logged out
  // The stored string lets a later run in without a login, so only the owner may read it.
  EXPECT_EQ(permissionsOf(file), 0600u);
  auto seen = urls(sim);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "sys/login/user");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "sys/logout"), 0);
  EXPECT_FALSE(hasMessage(run.err, "Session file " + file.string() + " exists"));
}

TEST_F(FrontendServerTest, AcceptedSessionIsReusedWithoutLogin) {
  const fs::path file = dir / "session";
  // The session is stored after the login and before the command is looked up, so even this
  // failing run leaves a usable file.
  ASSERT_EQ(runZuvedur(withLogin(sim, {"-session", file.string()})).status, 1);  // no command
  const std::string stored = readFile(file);
  ASSERT_TRUE(serverKnowsSession(sim, stored));
  // Forgets the login of the preparing run, which would otherwise be counted below.
  sim.clearRequests();

  auto run =
      runZuvedur({"-host", "127.0.0.1", "-port", std::to_string(sim.port()), "-password",
                  "not-needed", "-loglevel", "trace", "-session", file.string(), "listDevices"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto requests = sim.requests();
  ASSERT_FALSE(requests.empty());
  // The stored session is first tried on a status request. As the server accepts it, no login
  // follows and the file stays as it was.
  EXPECT_EQ(urls(sim)[0], "/sys/status");
  EXPECT_EQ(text(requests.front(), "session"), stored);
  auto seen = urls(sim);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "sys/login/user"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "sys/logout"), 0);
  EXPECT_EQ(readFile(file), stored);
  EXPECT_TRUE(hasMessage(run.err, "Session file " + file.string() + " exists"));
  // This run logs at trace level, which also shows requests, so the session string would turn up
  // here if it were not masked.
  EXPECT_EQ(run.err.find(stored), std::string::npos);  // never logged in the clear
}

TEST_F(FrontendServerTest, RefusedStoredSessionIsReplaced) {
  // A stale session, and a valid one spoiled by a trailing line break: the
  // content is checked byte for byte, so both lead to a new login.
  ASSERT_EQ(runZuvedur(withLogin(sim, {"-session", (dir / "valid").string()})).status, 1);
  const std::string valid = readFile(dir / "valid");
  // The second content is 33 bytes long. It is sent with its line break, as the check of the
  // request's session shows, and the server does not know it in that form.
  for (const std::string& content :
       {std::string("0123456789abcdef0123456789abcdef"), valid + "\n"}) {
    const fs::path file = dir / "session";
    writeFile(file, content);
    sim.clearRequests();
    auto run = runZuvedur(withLogin(sim, {"-session", file.string(), "listDevices"}));
    EXPECT_EQ(run.status, 0) << run.err;
    auto requests = sim.requests();
    auto seen = urls(sim);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "/sys/status");
    EXPECT_EQ(text(requests[0], "session"), content);
    // The refusal is not an error for the run: it logs in with the given credentials and goes on
    // to the command.
    EXPECT_EQ(seen[1], "sys/login/user");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "sys/logout"), 0);
    const std::string replaced = readFile(file);
    EXPECT_NE(replaced, content);
    EXPECT_EQ(replaced.size(), 32u);  // no line break written back
    EXPECT_TRUE(serverKnowsSession(sim, replaced));
    // Here the file existed before the run, so the mode must hold for a replaced file as well as
    // for a new one.
    EXPECT_EQ(permissionsOf(file), 0600u);
  }
}

TEST_F(FrontendServerTest, UnreadableSessionFile) {
  const fs::path file = dir / "a-directory";
  // A directory cannot be read as a file even by root, so the failure does not depend on who runs
  // the tests.
  fs::create_directory(file);
  auto run = runZuvedur(withLogin(sim, {"-session", file.string(), "listDevices"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      hasMessage(run.err, "Error reading session file " + file.string() + ": Is a directory"))
      << run.err;
  // The file is read before anything is sent, and a read error other than a missing file does not
  // fall back to a login.
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(FrontendServerTest, UnwritableSessionFile) {
  // The missing parent makes the file look like one not yet created, so the run logs in; only the
  // attempt to write the new session then fails.
  const fs::path file = dir / "missing-directory" / "session";
  auto run = runZuvedur(withLogin(sim, {"-session", file.string(), "listDevices"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(hasMessage(
      run.err, "Error creating session file " + file.string() + ": No such file or directory"))
      << run.err;
  // Logged in, then stopped before the command and without a logout.
  EXPECT_EQ(urls(sim), std::vector<std::string>{"sys/login/user"});
  EXPECT_FALSE(fs::exists(file));
}

// --------------------------------------------------------------- password

TEST_F(FrontendServerTest, PasswordFromAPipe) {
  // The line ending is not part of the password, nor is anything after it; a
  // last line without a line break still counts.
  const std::string password(kPassword);
  // In the first input "listDevices" stands on a second line. The run still ends with "Missing
  // command!", so that line is neither part of the password nor taken as a command.
  for (const std::string& typed : {password + "\nlistDevices\n", password + "\r\n", password}) {
    sim.clearRequests();
    RunOptions options;
    options.stdinText = typed;
    // The prompted password replaces the -password value.
    auto run = runZuvedur(withLogin(sim, {"-read-password"}), options);
    EXPECT_EQ(run.status, 1);  // no command: the login has succeeded
    EXPECT_EQ(run.out, "");    // nobody to prompt: neither prompt nor line break
    EXPECT_EQ(run.err, "Missing command!\n\n" + kCommandList);
    EXPECT_EQ(urls(sim), (std::vector<std::string>{"sys/login/user", "sys/logout"}));
  }
}

TEST_F(FrontendServerTest, NoPasswordLine) {
  RunOptions options;
  // Input that ends before any character is an error, unlike a last line without a line break. The
  // value given with -password is not used in its place.
  options.stdinText = "";
  auto run = runZuvedur(withLogin(sim, {"-read-password", "listDevices"}), options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(logMessages(run.err),
            std::vector<std::string>{"Cannot read password from command line: EOF"});
  EXPECT_TRUE(sim.requests().empty());
}

// Runs zuvedur on a new pseudo-terminal; once the prompt has appeared (and
// echo is off), types `input`. With `stdoutFile`, standard output goes to
// that file instead of the terminal.
TerminalRun runTyping(const std::vector<std::string>& args, const std::string& input,
                      const std::string& stdoutFile = "") {
  // The callback runs repeatedly and shares this flag by reference, so the input is sent once. The
  // reference stays valid because runOnTerminal is called before this function returns.
  bool typed = false;
  TerminalOptions options;
  options.stdoutFile = stdoutFile;
  options.whileRunning = [&](pid_t, int terminal, std::string_view screen) {
    if (typed || screen.find(kPrompt) == std::string_view::npos) return;
    // Give the program time to switch echo off after the prompt.
    for (int i = 0; i < 200; ++i) {
      // Asks for the terminal's settings up to 200 times, 10 ms apart, so for about two seconds.
      // Input sent while echo is on would appear on the screen and fail the echo tests. If echo
      // stays on, the input is sent anyway, and those tests report it.
      termios now{};
      if (::tcgetattr(terminal, &now) == 0 && !(now.c_lflag & ECHO)) break;
      ::usleep(10000);
    }
    (void)!::write(terminal, input.data(), input.size());
    typed = true;
  };
  return runOnTerminal(args, options);
}

TEST_F(FrontendServerTest, PasswordFromATerminalIsNotEchoed) {
  auto args = loginArgs(sim);
  args.back() = "wrong";  // replaced by what is typed
  args.push_back("-read-password");
  // The Enter key sends a carriage return, which the terminal's usual input setting turns into the
  // line break that ends the password.
  auto run = runTyping(args, std::string(kPassword) + "\r");
  // The exit status is only meaningful after a normal exit, so this is checked first; a signal
  // would end the test here.
  ASSERT_TRUE(WIFEXITED(run.waitStatus)) << run.bytes;
  EXPECT_EQ(WEXITSTATUS(run.waitStatus), 1);  // no command, after a successful login
  EXPECT_NE(run.bytes.find(kPrompt), std::string::npos);
  EXPECT_EQ(run.bytes.find(kPassword), std::string::npos) << run.bytes;
  EXPECT_NE(run.bytes.find("Missing command!"), std::string::npos) << run.bytes;
  // Echo must be on again at the end, or the user's shell would go on hiding what is typed.
  EXPECT_TRUE(run.echoAfter);
  EXPECT_EQ(urls(sim), (std::vector<std::string>{"sys/login/user", "sys/logout"}));
}

TEST_F(FrontendServerTest, PromptOnStandardErrorWhenOutputIsNoTerminal) {
  const fs::path output = dir / "out.txt";
  writeFile(output, "");
  auto args = loginArgs(sim);
  args.back() = "wrong";  // replaced by what is typed
  args.insert(args.end(), {"-read-password", "listDevices", "-format", "csv"});
  // Standard input is still the terminal, so the program prompts, but only standard error can now
  // bring the prompt to the screen.
  auto run = runTyping(args, std::string(kPassword) + "\r", output.string());
  ASSERT_TRUE(WIFEXITED(run.waitStatus)) << run.bytes;
  EXPECT_EQ(WEXITSTATUS(run.waitStatus), 0) << run.bytes;
  // The person sees the prompt; the file holds only the listing.
  EXPECT_NE(run.bytes.find(kPrompt), std::string::npos) << run.bytes;
  const std::string written = readFile(output);
  EXPECT_EQ(written.find("Password"), std::string::npos) << written;
  EXPECT_FALSE(written.empty());
  // The line break that follows the hidden input must not go to standard output either; it would
  // be the first byte of the file.
  EXPECT_NE(written.front(), '\n');
}

TEST_F(FrontendServerTest, InterruptedPromptRestoresTheTerminal) {
  auto args = withLogin(sim, {"-read-password", "listDevices"});
  // No Enter is sent, so the program is still waiting for the line when the terminal turns byte 3
  // into SIGINT.
  auto run = runTyping(args, "abc\x03");  // Ctrl-C in the middle of the password
  // The run ends as after any stop signal: one warning, status 128 + SIGINT.
  ASSERT_TRUE(WIFEXITED(run.waitStatus)) << run.bytes;
  // SIGINT is 2, so the status is 130. The program catches the signal and exits by itself, which
  // gives it the chance to restore echo; killed by the signal, it would fail the check above.
  EXPECT_EQ(WEXITSTATUS(run.waitStatus), 128 + SIGINT);
  EXPECT_NE(run.bytes.find("Interrupted by SIGINT: the run was stopped"), std::string::npos)
      << run.bytes;
  EXPECT_TRUE(run.echoAfter);
  EXPECT_EQ(run.bytes.find("abc"), std::string::npos);
  // The password is asked for before the first request, so an interrupted prompt leaves no session
  // on the server.
  EXPECT_TRUE(sim.requests().empty());
}

}  // namespace
}  // namespace e2e
