// Unattended runs end to end: the password sources and their order, the
// password file's mode, profiles from a configuration file, -ca-file as the
// only trust anchors, -read-password without a terminal, and standard output
// that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A second account, so that a profile's user shows in the login.
constexpr std::string_view kOtherUser = "backup";
constexpr std::string_view kOtherPassword = "B4ckup-pa55";

Fleet twoDevices() {
  Fleet fleet;
  fleet.user(kOtherUser, kOtherPassword);
  fleet.adom("root");
  for (const char* name : {"FW1", "FW2"}) fleet.device("root", deviceRecord(name));
  return fleet;
}

// The mode is set after writing because a file at 0400 cannot be opened for writing by an ordinary
// user. For the same reason an existing read-only file has to be removed before it is written
// again.
void writeSecret(const fs::path& path, std::string_view content, fs::perms mode) {
  writeFile(path, content);
  fs::permissions(path, mode);
}

// Gives one entry per request in the order received. A request whose url is absent or not a string
// becomes an empty entry, so positions still match the server's log.
Strings urls(const SimServer& sim) {
  Strings out;
  for (const auto& request : sim.requests()) {
    const auto* url = request.if_contains("url");
    out.push_back(url != nullptr && url->is_string() ? std::string(url->get_string()) : "");
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Every run here is alone with its own configuration: no file from the
// machine or the user running the tests.
RunOptions isolated(const TempDir& dir) {
  // The XDG folder named here is not created by any test, so the lookup there finds nothing. Tests
  // that want a configuration add ZUVEDUR_CONFIG or replace `env`.
  RunOptions options;
  options.env = {{"XDG_CONFIG_HOME", (dir / "no-config").string()}};
  options.unsetEnv = {"ZUVEDUR_CONFIG", "ZUVEDUR_PASSWORD"};
  return options;
}

class UnattendedTest : public ::testing::Test {
 protected:
  SimServer sim{twoDevices()};
  TempDir dir;

  Strings target() const { return {"-host", sim.host(), "-port", std::to_string(sim.port())}; }
  // The target comes first and `more` after it, so `more` may end with the command and its
  // options.
  Strings with(Strings more) const {
    Strings args = target();
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // The listing a run with -password prints.
  std::string expectedListing() {
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and cannot stand in
    // a function that returns one.
    auto run = runZuvedur(withLogin(sim, {"listDevices"}), isolated(dir));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(run.out.empty());
    // The reference run must not show up in the requests a caller checks later.
    sim.clearRequests();
    return run.out;
  }
};

// ---------------------------------------------------------------- passwords

TEST_F(UnattendedTest, PasswordSourcesInOrder) {
  const std::string good(kPassword);
  writeSecret(dir / "good", good + "\n", fs::perms::owner_read | fs::perms::owner_write);
  // Only the first line counts and its CR must go too: a password sent as the good one plus "\r"
  // would fail the login. The mode 0400 shows that a file the owner can only read is accepted.
  writeSecret(dir / "crlf", good + "\r\nsecond line\n", fs::perms::owner_read);
  writeSecret(dir / "bad", "wrong\n", fs::perms::owner_read | fs::perms::owner_write);
  const std::string goodFile = (dir / "good").string();
  const std::string badFile = (dir / "bad").string();
  struct Case {
    const char* name;
    Strings args;     // between the target and the command
    std::string env;  // ZUVEDUR_PASSWORD; empty: unset
    std::string stdinText;
    bool loggedIn;
  };
  // The order checked is prompt, file, option, environment. Where sources compete, the one
  // expected to win holds the good password and the others a wrong one. The two "bad" cases turn
  // this round: the winner is wrong, and a good password lower down must not be tried as a
  // fallback.
  const Case cases[] = {
      {"environment alone", {}, good, "", true},
      {"file alone", {"-password-file", goodFile}, "", "", true},
      {"file: first line, CRLF", {"-password-file", (dir / "crlf").string()}, "", "", true},
      {"prompt over all",
       {"-read-password", "-password-file", badFile, "-password", "wrong"},
       "wrong",
       good + "\n",
       true},
      {"file over option", {"-password-file", goodFile, "-password", "wrong"}, "wrong", "", true},
      {"file over option (bad file)",
       {"-password-file", badFile, "-password", good},
       "",
       "",
       false},
      {"option over environment", {"-password", good}, "wrong", "", true},
      {"option over environment (bad option)", {"-password", "wrong"}, good, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearRequests();
    RunOptions options = isolated(dir);
    // An empty `env` leaves the variable unset, which is not the same as setting it to an empty
    // string.
    if (!c.env.empty()) options.env.emplace_back("ZUVEDUR_PASSWORD", c.env);
    options.stdinText = c.stdinText;
    Strings args = with(c.args);
    // Trace level makes the log as full as it gets, which gives the masking check below something
    // to find.
    args.insert(args.end(), {"-loglevel", "trace", "listDevices"});
    auto run = runZuvedur(args, options);
    EXPECT_EQ(run.status, c.loggedIn ? 0 : 1) << run.err;
    // The last request tells how far the run got. After a good login it is the logout; with a
    // wrong password nothing follows the login request, so that is the last one.
    EXPECT_EQ(urls(sim).back(), c.loggedIn ? "sys/logout" : "sys/login/user");
    // Masked in every log line, whatever its source.
    EXPECT_FALSE(contains(run.err, good)) << run.err;
  }
}

TEST_F(UnattendedTest, PasswordFileModes) {
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
  struct Case {
    const char* name;
    fs::perms mode;
    std::string content;
    std::string reason;  // empty: the file is used
  };
  // The refused files with a bad mode hold "x", which is not the password, and the empty first
  // line is followed by a second line that must not be used in its place. The first two cases show
  // that both 0600 and 0400 pass and that the line break is optional.
  const Case cases[] = {
      {"0600", rw, std::string(kPassword) + "\n", ""},
      {"0400 without a line break", fs::perms::owner_read, std::string(kPassword), ""},
      {"0644", rw | fs::perms::group_read | fs::perms::others_read, "x\n",
       "is readable or writable by group or others (mode 0644); run: chmod 600 @FILE@"},
      {"0620", rw | fs::perms::group_write, "x\n", "(mode 0620); run: chmod 600 @FILE@"},
      {"empty first line", rw, "\nsecond\n", "has no password on its first line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearRequests();
    const fs::path file = dir / "password";
    // The 0400 file of an earlier case could not be overwritten by an ordinary user, so each case
    // starts without the file.
    fs::remove(file);
    writeSecret(file, c.content, c.mode);
    auto run = runZuvedur(with({"-password-file", file.string(), "listDevices"}), isolated(dir));
    if (c.reason.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      continue;
    }
    std::string reason = c.reason;
    // The path is known only inside the loop, so the table holds a mark of 6 characters instead.
    // "chmod 600 @FILE@" becomes "chmod 600 " and the full path; a reason without the mark, as for
    // the empty first line, is used as it stands.
    if (auto at = reason.find("@FILE@"); at != std::string::npos) {
      reason.replace(at, 6, file.string());
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "password file " + file.string())) << run.err;
    EXPECT_TRUE(contains(run.err, reason)) << run.err;
    // The file is judged before the server is contacted, so a refused one costs no login attempt.
    EXPECT_TRUE(sim.requests().empty());
  }
}

TEST_F(UnattendedTest, PasswordFileThatIsNoFile) {
  fs::create_directory(dir / "folder");
  // A path that does not exist and one that is a folder both have to end in an error that names
  // the path.
  for (const fs::path& file : {dir / "missing", dir / "folder"}) {
    auto run = runZuvedur(with({"-password-file", file.string(), "listDevices"}), isolated(dir));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "password file " + file.string())) << run.err;
  }
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(UnattendedTest, PromptlessPasswordFromAPipe) {
  const std::string listing = expectedListing();
  RunOptions options = isolated(dir);
  options.stdinText = std::string(kPassword) + "\n";
  auto run = runZuvedur(with({"-read-password", "listDevices"}), options);
  EXPECT_EQ(run.status, 0) << run.err;
  // Comparing the whole output with the reference listing catches any stray byte on standard
  // output, not just the prompt text.
  EXPECT_EQ(run.out, listing);  // no prompt, no line break
  EXPECT_FALSE(contains(run.err, "Password for user"));
}

// ------------------------------------------------------------------ CA file

TEST_F(UnattendedTest, CaFileIsTheOnlyTrustAnchor) {
  writeFile(dir / "not-pem", "no certificate here\n");
  struct Case {
    const char* name;
    std::string caFile;
    std::string sslCertFile;  // empty: unset
    std::string errPart;      // empty: the run succeeds
  };
  // In the failing cases SSL_CERT_FILE names the CA that did issue the server's certificate. A run
  // that fell back to it would succeed, so the expected error proves that -ca-file replaces it and
  // is not added to it.
  const Case cases[] = {
      {"the test CA, no SSL_CERT_FILE", tls().ca, "", ""},
      {"another CA over SSL_CERT_FILE", tls().otherCa, tls().ca,
       "no CA certificate in " + tls().otherCa + " issued the server's certificate"},
      {"missing", (dir / "missing.pem").string(), tls().ca,
       "CA file " + (dir / "missing.pem").string() + ": No such file or directory"},
      {"no certificate", (dir / "not-pem").string(), tls().ca,
       "CA file " + (dir / "not-pem").string() + " holds no PEM certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearRequests();
    RunOptions options = isolated(dir);
    // The harness must not supply the test CA itself, or the run could succeed whatever -ca-file
    // says.
    options.trustTestCa = false;
    if (!c.sslCertFile.empty()) options.env.emplace_back("SSL_CERT_FILE", c.sslCertFile);
    auto run = runZuvedur(withLogin(sim, {"-ca-file", c.caFile, "listDevices"}), options);
    EXPECT_EQ(run.status, c.errPart.empty() ? 0 : 1) << run.err;
    if (!c.errPart.empty()) {
      EXPECT_TRUE(contains(run.err, c.errPart)) << run.err;
    }
    // Requests arrive exactly when no error is expected: a bad CA file or an untrusted certificate
    // stops the run before the login is sent.
    EXPECT_EQ(sim.requests().empty(), !c.errPart.empty());
  }
}

TEST_F(UnattendedTest, MissingSslCertFileIsNamed) {
  RunOptions options = isolated(dir);
  options.trustTestCa = false;
  // This path is never created. The run has no other CA to trust, so verification fails, and the
  // error must give both the TLS reason and the variable behind it.
  const std::string named = (dir / "gone.pem").string();
  options.env.emplace_back("SSL_CERT_FILE", named);
  auto run = runZuvedur(withLogin(sim, {"listDevices"}), options);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "unable to get local issuer certificate")) << run.err;
  EXPECT_TRUE(contains(run.err, "SSL_CERT_FILE names " + named + ", which does not exist"))
      << run.err;
}

// ---------------------------------------------------------- standard output

TEST_F(UnattendedTest, StandardOutputThatCannotBeWritten) {
  struct Case {
    const char* name;
    bool full;  // /dev/full; otherwise a pipe without reader
    int status;
    std::string errPart;  // empty: no ERROR line at all
  };
  // Writing to /dev/full fails with ENOSPC, which is an ordinary error with status 1. A pipe whose
  // reader has gone is different: 141 is 128 + 13, the shell's status for a process ended by
  // SIGPIPE, and no error line is expected.
  const Case cases[] = {
      {"full", true, 1, "Cannot write to standard output: No space left on device"},
      {"reader gone", false, 141, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearRequests();
    RunOptions options = isolated(dir);
    if (c.full) {
      options.stdoutFile = "/dev/full";
    } else {
      options.stdoutReaderGone = true;
    }
    auto run = runZuvedur(withLogin(sim, {"listDevices", "-format", "json"}), options);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.errPart.empty()) {
      EXPECT_FALSE(contains(run.err, " ERROR ")) << run.err;
    } else {
      EXPECT_TRUE(contains(run.err, c.errPart)) << run.err;
      // One line break means that the write error is reported once and that nothing else is logged
      // beside it.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // The session is closed on the server even though the output could not be delivered.
    EXPECT_EQ(urls(sim).back(), "sys/logout");
  }
  RunOptions options = isolated(dir);
  options.stdoutFile = "/dev/full";
  // The version text goes through the same check, although this run needs neither server nor
  // login.
  EXPECT_EQ(runZuvedur({"-version"}, options).status, 1);
}

// ----------------------------------------------------------------- profiles

class ProfileTest : public UnattendedTest {
 protected:
  // Only a path: each test writes the file itself or leaves it out, and a test may point it
  // elsewhere before calling labProfile or configured.
  fs::path config = dir / "config.toml";

  void SetUp() override {
    writeSecret(dir / "backup.password", std::string(kOtherPassword) + "\n",
                fs::perms::owner_read | fs::perms::owner_write);
  }
  // The lab profile gives everything a run needs; its password file is
  // named relative to the configuration file.
  std::string labProfile(int port) const {
    // Tests pass port 1 where the profile's port must not be used, either because the command line
    // overrides it or because the configuration is refused first.
    return "[profiles.lab]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
           "\nuser = \"backup\"\npassword-file = \"backup.password\"\nca-file = \"" + tls().ca +
           "\"\n";
  }
  RunOptions configured() const {
    RunOptions options = isolated(dir);
    // With the harness's CA off, a TLS connection can succeed only through a ca-file from the
    // profile or the command line.
    options.trustTestCa = false;
    options.env.emplace_back("ZUVEDUR_CONFIG", config.string());
    return options;
  }
  // The user of the last login the server received.
  std::string loginUser() const {
    // The search stops at the first login that names one of the two accounts, so it speaks for a
    // single run only if the requests were cleared before it. The quotes make the name match as a
    // whole JSON string.
    for (const auto& request : sim.requests("sys/login/user")) {
      const auto text = json::serialize(request);
      if (contains(text, "\"" + std::string(kOtherUser) + "\"")) return std::string(kOtherUser);
      if (contains(text, "\"" + std::string(kUser) + "\"")) return std::string(kUser);
    }
    return "";
  }
};

TEST_F(ProfileTest, ProfilesGiveTheOptions) {
  const std::string listing = expectedListing();
  struct Case {
    const char* name;
    std::string file;
    Strings args;
    std::string user;  // of the login
  };
  const std::string lab = labProfile(sim.port());
  // The default case swaps the first line, "[profiles.lab]", for the default header and keeps the
  // rest. In "command line wins" port 1 must give way to the real port, and -password must beat
  // the profile's password-file, although a -password-file beside it on the command line would
  // win. The last case shows that a profile which is neither named nor called default is left out.
  const Case cases[] = {
      {"named profile", lab, {"-profile", "lab"}, "backup"},
      {"the default profile",
       "[profiles.default]\n" + lab.substr(lab.find('\n') + 1),
       {},
       "backup"},
      {"command line wins",
       labProfile(1) + "[profiles.other]\nhost = \"192.0.2.1\"\n",
       {"-profile", "lab", "-port", std::to_string(sim.port()), "-user", "admin", "-password",
        std::string(kPassword)},
       "admin"},
      {"no default: options alone", lab,
       with({"-password", std::string(kPassword), "-ca-file", tls().ca}), "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearRequests();
    writeFile(config, c.file);
    Strings args = c.args;
    args.push_back("listDevices");
    auto run = runZuvedur(args, configured());
    EXPECT_EQ(run.status, 0) << run.err;
    // Both accounts must see the same devices, so one reference listing serves all cases.
    EXPECT_EQ(run.out, listing);
    EXPECT_EQ(loginUser(), c.user);
  }
}

TEST_F(ProfileTest, ProfileFromTheUsersConfigFolder) {
  fs::create_directories(dir / "xdg" / "zuvedur");
  config = dir / "xdg" / "zuvedur" / "config.toml";
  // The profile names its password file relative to the configuration file, so the copy written by
  // SetUp one level up does not serve here.
  writeSecret(dir / "xdg" / "zuvedur" / "backup.password", std::string(kOtherPassword),
              fs::perms::owner_read);
  writeFile(config, labProfile(sim.port()));
  RunOptions options = isolated(dir);
  options.trustTestCa = false;
  // Assigned, not appended: this replaces the XDG_CONFIG_HOME entry that `isolated` set.
  // ZUVEDUR_CONFIG stays unset, so the file can be found only through the folder.
  options.env = {{"XDG_CONFIG_HOME", (dir / "xdg").string()}};
  auto run = runZuvedur({"-profile", "lab", "listDevices"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(loginUser(), "backup");
}

TEST_F(ProfileTest, RefusedConfigurations) {
  const std::string path = config.string();
  struct Case {
    const char* name;
    std::string file;
    Strings args;
    std::string errPart;
  };
  const Case cases[] = {
      {"missing profile",
       labProfile(1) + "[profiles.default]\n",
       {"-profile", "nope"},
       "no profile \"nope\" in " + path + "; its profiles: default, lab"},
      {"unknown key",
       "[profiles.lab]\nhost = \"h\"\nhots = \"h\"\n",
       {"-profile", "lab"},
       path + ":3: unknown key \"hots\" in [profiles.lab]"},
      {"wrong type",
       "[profiles.lab]\n\nport = \"443\"\n",
       {"-profile", "lab"},
       path + ":3: key \"port\" in [profiles.lab] must be an integer from 1 to 65535"},
      {"bad log level",
       "[profiles.default]\nloglevel = \"loud\"\n",
       {},
       path + ":2: key \"loglevel\" in [profiles.default] must be one of"},
      {"unknown table", "[profile.lab]\nhost = \"h\"\n", {}, path + ":1: unknown key \"profile\""},
      {"unknown getConfigs option",
       "[profiles.lab.getConfigs]\ndirectory = \"d\"\nparalel = 2\n",
       {"-profile", "lab"},
       path + ":3: unknown key \"paralel\" in [profiles.lab.getConfigs] (known keys: device, sn, "
              "directory, git, no-files, only-changed, keep, size, parallel, report, metrics, "
              "ignore-secrets, redact, diff)"},
      {"getConfigs switch",
       "[profiles.lab.getConfigs]\nonly-changed = \"yes\"\n",
       {"-profile", "lab"},
       path + ":2: key \"only-changed\" in [profiles.lab.getConfigs] must be true or false"},
      {"getConfigs count",
       "[profiles.lab]\ngetConfigs = { parallel = 0 }\n",
       {"-profile", "lab"},
       path + ":2: key \"parallel\" in [profiles.lab.getConfigs] must be an integer of at least 1"},
      {"getConfigs not a table",
       "[profiles.lab]\ngetConfigs = \"-parallel 2\"\n",
       {"-profile", "lab"},
       path + ":2: key \"getConfigs\" in [profiles.lab] must be a table"},
      {"not TOML", "[profiles.lab]\nhost = \n", {}, path + ":2:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config, c.file);
    Strings args = c.args;
    args.push_back("listDevices");
    auto run = runZuvedur(args, configured());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.err, c.errPart)) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Covers all cases at once, since the log is not cleared in the loop: each configuration is
  // refused before any connection is used.
  EXPECT_TRUE(sim.requests().empty());
  // -version needs no configuration.
  auto run = runZuvedur({"-version"}, configured());
  // The file still holds the broken TOML of the last case, so success here means that it was not
  // needed.
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(run.out.empty());
}

// A profile's getConfigs table gives the backup's options, relative paths
// beside the configuration file; the command line still wins, -device and
// -sn as one choice.
TEST_F(ProfileTest, GetConfigsTableAndTheCommandLine) {
  // Both relative paths must resolve beside the configuration file, in `dir`, and not in the
  // folder the tests run from.
  writeFile(config, labProfile(sim.port()) +
                        "\n[profiles.lab.getConfigs]\ndirectory = \"configs\"\n"
                        "report = \"run.json\"\ndevice = \"FW1\"\nsize = 1\n");
  fs::create_directory(dir / "configs");
  auto first = runZuvedur({"-profile", "lab", "getConfigs"}, configured());
  // ASSERT, because the lines below read a report that exists only if the run succeeded.
  ASSERT_EQ(first.status, 0) << first.err;
  const auto report = json::parse(readFile(dir / "run.json"));
  ASSERT_EQ(report.at("records").as_array().size(), 1u);
  EXPECT_EQ(report.at("records").at(0).at("name"), "FW1");
  // A find result of 0 means that the path starts with this text. The rest of the file name is
  // left open.
  EXPECT_EQ(report.at("records").at(0).at("files").at(0).as_string().find(
                (dir / "configs").string() + "/root-FW1-"),
            0u);

  fs::create_directory(dir / "other");
  // The check for proxy requests at the end is meant for the second run alone; the first one did
  // fetch a configuration.
  sim.clearRequests();
  auto second = runZuvedur({"-profile", "lab", "getConfigs", "-directory", (dir / "other").string(),
                            "-sn", "no-such-serial", "-report", "-"},
                           configured());
  EXPECT_EQ(second.status, 1)
      << second.err;  // -sn matched nothing; the profile's -device is not used
  EXPECT_TRUE(contains(second.err, "No device matches -sn \"no-such-serial\"")) << second.err;
  EXPECT_TRUE(contains(second.err, "in folder: '" + (dir / "other").string() + "'")) << second.err;
  // "-report -" sends the report to standard output in place of the profile's run.json. It is
  // valid JSON with no records even though the run failed.
  EXPECT_EQ(json::parse(second.out).at("records").as_array().size(), 0u);
  EXPECT_TRUE(sim.requests("/sys/proxy/json").empty());
}

TEST_F(ProfileTest, ProfileWithoutConfigurationFile) {
  // No test step has written `config`, so ZUVEDUR_CONFIG names a file that does not exist. The
  // error must say so and give the path, rather than complain about the profile.
  auto run = runZuvedur({"-profile", "lab", "listDevices"}, configured());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "no configuration file")) << run.err;
  EXPECT_TRUE(contains(run.err, config.string())) << run.err;
}

}  // namespace
}  // namespace e2e
