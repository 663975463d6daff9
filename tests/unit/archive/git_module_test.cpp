#include "orvanelib/archive/git_module.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The module's checks refuse what cannot be trusted or loaded, naming it.
TEST(GitModuleLoader, RefusesWhatItCannotTrustOrLoad) {
  const fs::path dir = fs::temp_directory_path() / ("git-module-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "zuvedur-git.so").string();
  std::ofstream(file) << "not a shared object\n";
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;
    std::string expected;
  };
  const Case cases[] = {
      {"not a shared object", 0644, false, "cannot load the module " + file + ": "},
      {"writable by others", 0666, false, "the module " + file + " is writable by group or others"},
      {"writable by its group", 0664, false, "is writable by group or others (mode 0664)"},
      {"another user's", 0644, true, "the module " + file + " is owned by "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    uid_t owner = ::geteuid();
    if (c.otherOwner && owner == 0) {
      // Given away by root to a user who is not the program's owner.
      ASSERT_EQ(::chown(file.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    } else if (c.otherOwner) {
      owner = owner + 1;  // the test's user is neither root nor the one asked for
    }
    auto loaded = orvcli::loadGitModuleFile(file, owner);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(has(loaded.error().text, c.expected)) << loaded.error().text;
  }
  auto missing = orvcli::loadGitModuleFile((dir / "none.so").string(), ::geteuid());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "cannot open the module " + (dir / "none.so").string() + ": No such file or directory");
  fs::remove_all(dir);
}

// It is looked for below the folder above the program's, never elsewhere.
TEST(GitModuleLoader, LivesBesideTheProgram) {
  auto path = orvcli::gitModulePath();
  ASSERT_TRUE(path) << path.error().text;
  const fs::path program = fs::read_symlink("/proc/self/exe");
  EXPECT_TRUE(path->starts_with(program.parent_path().parent_path().string() + "/lib/")) << *path;
  EXPECT_TRUE(path->ends_with("/zuvedur/zuvedur-git.so")) << *path;
}

}  // namespace
