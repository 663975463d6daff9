/*
 * Tests atomic file writes, capped reads, the resolving of output paths and batched renames, on
 * real files in a scratch folder that the fixture makes anew for each test and removes afterwards.
 * Many checks compare the names left in that folder, so a stray temporary file fails a test just
 * as wrong bytes do. followerBatch builds the five files, one with a target that cannot be renamed
 * to, that both batch tests use; they clear the folder after each round because the next one uses
 * the same names.
 */
#include "util/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "util/batch_flusher.hpp"

namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  // The process id and the test's name are part of the path, so tests run side by side by several
  // processes do not share a folder. Removing it first clears what a killed run with the same id
  // may have left.
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zuvedur-file-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Gives the entries directly in dir, dot files included, but not what their subfolders hold. It
  // is a set because directory_iterator promises no order.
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
  // The new content is shorter than the first (6 bytes against 21) and has a NUL inside, so a
  // leftover tail or a cut at the NUL would show in the comparison.
  ASSERT_TRUE(util::writeFileAtomic(path, std::string("sec\0nd", 6), 0644));
  EXPECT_EQ(util::readFile(path).value(), std::string("sec\0nd", 6));
  EXPECT_EQ(names(), std::set<std::string>{"f"});
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The second write's mode counts, not the 0600 of the file it replaced. Going through umasked
  // keeps the expected value right under whatever umask the tests run.
  EXPECT_EQ(info.st_mode & 0777, util::umasked(0644));
}

// A failed write leaves the folder as it was and the target untouched.
TEST_F(FileTest, FailedWriteLeavesNothingBehind) {
  fs::create_directories(dir / "occupied" / "inner");
  // The two cases can fail at different points: a file cannot be renamed over a folder, though the
  // folder around it would take a temporary file, while the second target has no folder to create
  // anything in.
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

// The inner block ends without a commit, and destroying pending there has to take its file away.
// The count of one inside the block shows that there was a file to remove.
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
  // The limit is inclusive: 70000 bytes pass a limit of 70000, while 69999 gives an error rather
  // than the first 69999 bytes.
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
  // A relative link target counts from the folder the link is in, not from the working folder of
  // the process. The chain link below adds a second hop over this one.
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
    // The expected side is made canonical too, since the temporary folder may itself be reached
    // through a link. The weak form is needed because new.json, metrics.prom and x do not exist.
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
  // Reading and entering the folder stay allowed, so looking up a path in it works and only
  // creating a file there is denied.
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // Only a part of each text is compared, as the scratch folder's path differs from run to run.
  // For to-fifo the text has to name the link that was given, not the FIFO behind it.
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

// A batch of files: "a.conf" and its follower "a.xml", then "b.conf" (its
// target in a missing folder, so its rename fails) and its follower
// "b.xml", then "c", on its own.
util::DurableBatch followerBatch(const fs::path& dir) {
  util::DurableBatch batch;
  auto add = [&](const fs::path& target, const std::string& bytes) {
    // The temporary files are all made in dir, even the one for b.conf, whose own folder is
    // missing. Creating and writing therefore succeed for all five, and the failure comes at the
    // rename.
    auto file = util::PendingFile::createOpen(dir.string(), ".tmp-", 0644);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
    // return an index.
    EXPECT_TRUE(file);
    EXPECT_TRUE(util::writeAll(file->file(), bytes));
    return batch.add(std::move(*file), target.string());
  };
  // The index add returns is what renameAfter takes and where the file's result stands later:
  // a.conf 0, a.xml 1, b.conf 2, b.xml 3, c 4.
  const std::size_t a = add(dir / "a.conf", "A");
  batch.renameAfter(add(dir / "a.xml", "a"), a);
  const std::size_t b = add(dir / "missing" / "b.conf", "B");
  batch.renameAfter(add(dir / "b.xml", "b"), b);
  add(dir / "c", "C");
  return batch;
}

// A follower is renamed only once the file it follows was; a failed rename
// leaves its target as it was and no temporary file. Committed on the
// caller's thread or by the flusher, the same.
TEST_F(FileTest, BatchRenamesAFollowerOnlyAfterTheFileItFollows) {
  for (const bool flusher : {false, true}) {
    SCOPED_TRACE(flusher ? "flusher" : "commit");
    util::BatchFlusher background;
    std::vector<util::Result<void>> results;
    if (flusher) {
      EXPECT_TRUE(background.take().empty());  // nothing handed over
      background.start(followerBatch(dir));
      // busy has to hold until the results are taken, not just until the renames are done;
      // otherwise this check would depend on which thread is faster.
      EXPECT_TRUE(background.busy());
      results = background.take();
      EXPECT_FALSE(background.busy());
    } else {
      results = followerBatch(dir).commit();
    }
    ASSERT_EQ(results.size(), 5u);
    EXPECT_TRUE(results[0] && results[1] && results[4]);
    ASSERT_FALSE(results[2]);
    ASSERT_FALSE(results[3]);
    // The target of b.xml is in dir and could have been renamed to, but it is held back and
    // reports the error of b.conf as its own.
    EXPECT_EQ(results[3].error().text, results[2].error().text);
    EXPECT_EQ(names(), (std::set<std::string>{"a.conf", "a.xml", "c"}));
    EXPECT_EQ(util::readFile((dir / "a.xml").string()).value(), "a");
    for (const char* name : {"a.conf", "a.xml", "c"}) fs::remove(dir / name);
  }
}

// A flusher ended with a batch it was handed leaves whole files or none:
// never a temporary file, never a follower without the file it follows.
TEST_F(FileTest, FlusherEndedWithABatchLeavesWholeFilesOrNone) {
  // How far the flusher gets before it is destroyed may differ from round to round, so no exact
  // set of names is expected, only the rules that hold at every stage.
  for (int round = 0; round < 5; ++round) {
    {
      util::BatchFlusher background;
      background.start(followerBatch(dir));
    }
    const auto left = names();
    for (const auto& name : left) EXPECT_FALSE(name.starts_with(".tmp-")) << name;
    if (left.contains("a.xml")) {
      EXPECT_TRUE(left.contains("a.conf"));
    }
    EXPECT_FALSE(left.contains("b.xml"));
    for (const auto& name : left) fs::remove(dir / name);
  }
}

}  // namespace
