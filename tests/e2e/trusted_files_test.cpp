// The files a run reads: none of them can hold the run in its open (a FIFO,
// a device), and the configuration file and the password file are used only
// when nobody but the user running (or root) can change them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A user that is neither root nor the one running the tests.
constexpr uid_t kOtherUser = 65534;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

Fleet oneDevice() {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1"));
  return fleet;
}

// Members are built in declaration order, so `dir` has to stay above the two paths derived from
// it. GoogleTest makes a new fixture for each test, so the request log and the folder start fresh.
class TrustedFilesTest : public ::testing::Test {
 protected:
  SimServer sim{oneDevice()};
  TempDir dir;
  fs::path fifo = dir / "named.fifo";
  fs::path config = dir / "conf" / "config.toml";

  void SetUp() override {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(config.parent_path());
    // create_directories leaves the mode to the umask. Under umask 002 the folder would be 0775
    // and count as writable by group, so a run could be refused for the folder instead of for what
    // the case spoils.
    fs::permissions(config.parent_path(), fs::perms::owner_all);
  }
  // No configuration file but the one a test names.
  RunOptions isolated(const std::string& configFile = "") const {
    RunOptions options;
    options.env = {{"XDG_CONFIG_HOME", (dir / "none").string()}};
    // A password or configuration path inherited from the caller's shell would otherwise take part
    // in the run and could change its outcome.
    options.unsetEnv = {"ZUVEDUR_PASSWORD", "ZUVEDUR_CONFIG"};
    if (!configFile.empty()) options.env.emplace_back("ZUVEDUR_CONFIG", configFile);
    // A bound on runs that might wait on the FIFO; the test then looks at `timedOut`.
    options.timeout = std::chrono::seconds(20);
    return options;
  }
  Strings target(Strings more) const {
    Strings args{"-host", sim.host(), "-port", std::to_string(sim.port())};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // The path goes unescaped into a TOML basic string, so it must hold no quote or backslash.
  std::string profileNaming(const std::string& passwordFile) const {
    return "[profiles.default]\nhost = \"127.0.0.1\"\nport = " + std::to_string(sim.port()) +
           "\npassword-file = \"" + passwordFile + "\"\n";
  }
};

TEST_F(TrustedFilesTest, FilesThatAreNotRegularAreRefusedAtOnce) {
  const std::string path = fifo.string();
  struct Case {
    const char* name;
    Strings args;
    std::string configFile;
    std::string errPart;
  };
  // The cases that are not about the password file still give a valid password, so that the file
  // under test is the one thing left to fail on.
  const Case cases[] = {
      {"password file", target({"-password-file", path, "listDevices"}), "",
       "password file " + path + " is not a regular file"},
      {"configuration file", target({"-password", std::string(kPassword), "listDevices"}), path,
       "configuration file " + path + " is not a regular file"},
      {"CA file", target({"-password", std::string(kPassword), "-ca-file", path, "listDevices"}),
       "", "CA file " + path + " is not a regular file"},
      {"SD-WAN document",
       withLogin(sim, {"workaroundSDWAN70", "-restore", "-file", path, "-template", "T"}), "",
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing opens the FIFO for writing, so a plain blocking open for reading would wait without
    // end.
    auto run = runZuvedur(c.args, isolated(c.configFile));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.err, c.errPart)) << run.err;
  }
  // Only the document is read after the login.
  EXPECT_TRUE(sim.requests("/dvmdb/adom").empty());
  // Four runs but one login: the first three are refused before they send a request, and only the
  // document case gets as far as the server.
  EXPECT_EQ(sim.requests("sys/login/user").size(), 1u);
}

TEST_F(TrustedFilesTest, ConfigurationOthersCanChangeIsRefused) {
  const std::string file = config.string();
  const std::string folder = config.parent_path().string();
  const fs::path password = dir / "conf" / "password";
  writeFile(password, std::string(kPassword) + "\n");
  // The password file must pass its own mode check here, or its refusal would hide the one each
  // case expects.
  fs::permissions(password, fs::perms::owner_read | fs::perms::owner_write);
  writeFile(config, profileNaming(password.string()));
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void()> spoil;  // undone by `mend`
    std::function<void()> mend;
    std::string errPart;
    bool needsRoot;
  };
  // Each case breaks one thing and puts it back. The mended file mode is 0644, so others may read
  // the configuration, just not write it. A group of -1 makes chown leave the group alone. The
  // ownership messages are matched only up to "is owned by", because what follows depends on the
  // system.
  const Case cases[] = {
      {"file writable by others", [&] { ::chmod(file.c_str(), 0666); },
       [&] { ::chmod(file.c_str(), 0644); },
       "configuration file " + file +
           " is writable by group or others (mode 0666); run: chmod "
           "go-w " +
           file,
       false},
      {"folder writable by group", [&] { ::chmod(folder.c_str(), 0770); },
       [&] { ::chmod(folder.c_str(), 0700); },
       "configuration file " + file + ": configuration folder " + folder +
           " is writable by group or others (mode 0770); run: chmod go-w " + folder,
       false},
      {"file owned by another user", [&] { (void)::chown(file.c_str(), kOtherUser, -1); },
       [&] { (void)::chown(file.c_str(), ::geteuid(), -1); },
       "configuration file " + file + " is owned by ", true},
      {"folder owned by another user", [&] { (void)::chown(folder.c_str(), kOtherUser, -1); },
       [&] { (void)::chown(folder.c_str(), ::geteuid(), -1); },
       "configuration folder " + folder + " is owned by ", true},
      {"password file owned by another user",
       [&] { (void)::chown(password.c_str(), kOtherUser, -1); },
       [&] { (void)::chown(password.c_str(), ::geteuid(), -1); },
       "password file " + password.string() + " is owned by ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the chown would fail, its result is dropped, and the run would succeed on an
    // unspoiled file.
    if (c.needsRoot && !root) continue;  // only root can give a file away
    c.spoil();
    // Host, port and password file all come from the default profile, so a run that ignored the
    // configuration could not reach the server.
    auto run = runZuvedur({"listDevices"}, isolated(file));
    // Mended before the checks, so the next case starts with a single fault.
    c.mend();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.err, c.errPart)) << run.err;
    if (c.needsRoot) {
      EXPECT_TRUE(contains(run.err, "; only root may own it; run: chown root ")) << run.err;
    }
  }
  EXPECT_TRUE(sim.requests().empty());
  // Mended, the same file is used.
  auto run = runZuvedur({"listDevices"}, isolated(file));
  // Success with unchanged contents shows that the refusals came from mode and owner alone.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "FW1")) << run.out;
  // Placed last so that the mode cases and the mended run have been checked by then. A failure
  // recorded earlier still makes the test fail rather than count as skipped.
  if (!root) GTEST_SKIP() << "the owner checks need root to give a file to another user";
}

}  // namespace
}  // namespace e2e
