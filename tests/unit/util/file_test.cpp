/*
 * Checks whole-file reading and atomic writing against a real folder. Writes go through a pending
 * file beside the target, so the tests list the folder afterwards to see that no stray file
 * remains. The fixture gives each test its own empty folder and removes it at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "util/file.hpp"

namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs out of each other's folder.
    dir = fs::temp_directory_path() /
          ("zuvedur-file-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Lists direct entries only; the set makes comparisons independent of the order in which the
  // folder is read.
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
  // The length 6 is given because the text contains a zero byte, where a plain literal would end.
  // Being shorter than the first content, it also shows that no old tail remains.
  ASSERT_TRUE(util::writeFileAtomic(path, std::string("sec\0nd", 6), 0644));
  EXPECT_EQ(util::readFile(path).value(), std::string("sec\0nd", 6));
  EXPECT_EQ(names(), std::set<std::string>{"f"});
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The second write's mode counts, not the 0600 of the first, and the umask still applies: with
  // 022 it stays 0644, with 077 it becomes 0600.
  EXPECT_EQ(info.st_mode & 0777, util::umasked(0644));
}

// A failed write leaves the folder as it was and the target untouched.
TEST_F(FileTest, FailedWriteLeavesNothingBehind) {
  // The inner folder lets the last check see that the contents of the refused target are still in
  // place.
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
    // The inner block ends the life of pending without a commit; its destructor must remove the
    // file that is seen in the folder just before.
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
  // The limit is inclusive: 70000 bytes pass with a limit of 70000 and fail with 69999. Too large
  // a file is an error, not a shortened result.
  EXPECT_EQ(util::readFile(path, 70000).value().size(), 70000u);
  auto capped = util::readFile(path, 69999);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text, "file too large");
  auto missing = util::readFile((dir / "none").string());
  ASSERT_FALSE(missing);
  // This is the system's own text for a missing file, without the path.
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

}  // namespace
