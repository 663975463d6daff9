#include "util/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zuvedur-file-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
    return out;
  }

  fs::path dir;
};

TEST_F(FileTest, WriteReplacesWholeAndReadsBack) {
  const std::string path = (dir / "f").string();
  ASSERT_TRUE(util::writeFileAtomic(path, "first, longer content", 0600));
  ASSERT_TRUE(util::writeFileAtomic(path, std::string("sec\0nd", 6), 0644));
  EXPECT_EQ(util::readFile(path).value(), std::string("sec\0nd", 6));
  EXPECT_EQ(names(), std::set<std::string>{"f"});
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, util::umasked(0644));
}

// A failed write leaves the folder as it was and the target untouched.
TEST_F(FileTest, FailedWriteLeavesNothingBehind) {
  fs::create_directories(dir / "occupied" / "inner");
  const struct {
    const char* name;
    fs::path target;
  } cases[] = {
      {"TargetIsAFolder", dir / "occupied"},
      {"FolderMissing", dir / "missing" / "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = names();
    auto written = util::writeFileAtomic(c.target.string(), "bytes", 0644);
    EXPECT_FALSE(written);
    EXPECT_FALSE(written.error().text.empty());
    EXPECT_EQ(names(), before);
    EXPECT_TRUE(fs::is_empty(dir / "occupied" / "inner"));
  }
}

TEST_F(FileTest, UncommittedPendingFileIsRemoved) {
  const std::string target = (dir / "t").string();
  {
    auto pending = util::PendingFile::createBeside(target, ".p-");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->replaceContent("abc"));
    EXPECT_EQ(names().size(), 1u);
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(FileTest, ReadFailures) {
  const std::string path = (dir / "big").string();
  ASSERT_TRUE(util::writeFileAtomic(path, std::string(70000, 'x'), 0600));
  EXPECT_EQ(util::readFile(path, 70000).value().size(), 70000u);
  auto capped = util::readFile(path, 69999);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text, "file too large");
  auto missing = util::readFile((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

}  // namespace

namespace {

TEST_F(FileTest, OutputPathFollowsLinksToTheirTarget) {
  const fs::path real = dir / "real";
  fs::create_directories(real);
  fs::create_symlink(real / "metrics.prom", dir / "dangling");  // target not there yet
  ASSERT_TRUE(util::writeFileAtomic((real / "report.json").string(), "old", 0644));
  fs::create_symlink("real/report.json", dir / "relative");
  fs::create_symlink(dir / "relative", dir / "chain");
  const struct {
    fs::path given;
    fs::path resolved;
  } cases[] = {
      {dir / "new.json", dir / "new.json"},     {dir / "dangling", real / "metrics.prom"},
      {dir / "relative", real / "report.json"}, {dir / "chain", real / "report.json"},
      {dir / "real" / ".." / "x", dir / "x"},
  };
  for (const auto& c : cases) {
    auto resolved = util::resolveOutputPath(c.given.string());
    ASSERT_TRUE(resolved) << c.given << ": " << resolved.error().text;
    EXPECT_EQ(*resolved, fs::weakly_canonical(c.resolved).string()) << c.given;
  }
  EXPECT_EQ(util::resolveOutputPath("-").value(), "-");
  // Written through the link, the link stays and its target is replaced.
  ASSERT_TRUE(util::writeFileAtomic(util::resolveOutputPath((dir / "chain").string()).value(),
                                    "new", 0644));
  EXPECT_TRUE(fs::is_symlink(dir / "chain"));
  EXPECT_EQ(util::readFile((real / "report.json").string()).value(), "new");
}

TEST_F(FileTest, OutputPathRefusals) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "to-fifo");
  fs::create_symlink(dir / "loop", dir / "loop");
  fs::create_directories(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const struct {
    std::string given;
    std::string reason;  // a part of the refusal's text
  } cases[] = {
      {"/dev/null", "/dev/null is a character device, not a regular file"},
      {(dir / "fifo").string(), "fifo is a FIFO, not a regular file"},
      {(dir / "to-fifo").string(), "to-fifo is a FIFO, not a regular file"},
      {dir.string(), "is a folder, not a regular file"},
      {(dir / "missing" / "m.prom").string(), "missing: No such file or directory"},
      {(dir / "loop").string(), "Too many levels of symbolic links"},
      {"", "Invalid argument"},
  };
  for (const auto& c : cases) {
    auto resolved = util::resolveOutputPath(c.given);
    ASSERT_FALSE(resolved) << c.given;
    EXPECT_NE(resolved.error().text.find(c.reason), std::string::npos)
        << c.given << ": " << resolved.error().text;
  }
  if (::geteuid() != 0) {  // root writes anywhere but on a read-only mount
    auto locked = util::resolveOutputPath((dir / "locked" / "r.json").string());
    ASSERT_FALSE(locked);
    EXPECT_NE(locked.error().text.find("locked: Permission denied"), std::string::npos);
  }
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

}  // namespace
