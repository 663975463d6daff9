#include "orvanelib/archive/backup_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using orvcli::BackupIndex;

// What the index should hold: per stem, time → the record's stat digest.
using Model = std::map<std::string, std::map<std::uint64_t, std::uint64_t>>;

constexpr int kStems = 8;
constexpr std::uint64_t kTimes = 40;

std::string stemOf(int s) { return "root-FW" + std::to_string(s); }

BackupIndex::Record recordOf(const std::string& stem, std::uint64_t time, std::uint64_t stat) {
  BackupIndex::Record record{
      time, static_cast<long long>(time) + 7, {}, "root", stem.substr(5), stat, stat + 1};
  record.sha1.fill('a');
  return record;
}

class IndexJournalTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("backup_index_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (int s = 0; s < kStems; ++s) {
      for (std::uint64_t t = 1; t <= kTimes; ++t) model_[stemOf(s)][t] = 1000 * t + s;
    }
    // The first night writes the file whole.
    night([](Model&) {});
    base_ = inode(orvcli::kIndexName);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(std::string_view name) const { return (dir_ / std::string(name)).string(); }
  ino_t inode(std::string_view name) const {
    struct stat info {};
    return ::stat(path(name).c_str(), &info) == 0 ? info.st_ino : 0;
  }
  std::string contents(std::string_view name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void overwrite(std::string_view name, const std::string& bytes) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // One night: every stem taken, `change` applied to the model, every stem put.
  void night(const std::function<void(Model&)>& change) {
    BackupIndex index = BackupIndex::open(dir_.string());
    std::map<std::string, BackupIndex::Stored> before;
    for (const auto& [stem, records] : model_) before[stem] = index.take(stem);
    change(model_);
    for (const auto& [stem, records] : model_) {
      std::string bytes;
      for (const auto& [time, stat] : records)
        BackupIndex::encode(bytes, recordOf(stem, time, stat));
      index.put(stem, records.size(), bytes, &before[stem]);
    }
    ASSERT_TRUE(
        index.save([&](std::string_view stem) { return model_.contains(std::string(stem)); }));
  }

  // Whether a fresh read of the folder's index holds exactly the model.
  void expectModel(const std::string& where) {
    BackupIndex index = BackupIndex::open(dir_.string());
    for (const auto& [stem, records] : model_) {
      const BackupIndex::Stored stored = index.take(stem);
      for (std::uint64_t t = 0; t <= kTimes + 60; ++t) {
        auto found = records.find(t);
        const auto record = stored.find(t);
        ASSERT_EQ(record.has_value(), found != records.end()) << where << " " << stem << " " << t;
        if (record) {
          EXPECT_EQ(record->metaStat, found->second) << where << " " << stem << " " << t;
          EXPECT_EQ(record->confStat, found->second + 1) << where;
          EXPECT_EQ(record->device, stem.substr(5)) << where;
        }
      }
    }
  }

  // A night's usual change: a new newest record, one changed, one gone.
  static void usual(Model& model, std::uint64_t day) {
    for (auto& [stem, records] : model) {
      records[kTimes + day] = 77 + day;
      records.begin()->second += 3;
      records.erase(std::next(records.begin()));
    }
  }

  fs::path dir_;
  Model model_;
  ino_t base_ = 0;
};

// Nights amend the file through the journal and read back as a whole
// rewrite would; the file is written whole again (and the journal goes)
// once the journal has passed an eighth of it, dropping stems no longer there.
TEST_F(IndexJournalTest, JournalReadsBackAsAWholeRewriteAndIsFoldedInAtAnEighth) {
  const auto baseSize = fs::file_size(path(orvcli::kIndexName));
  const std::uint64_t head = 96;  // the journal's binding to its file
  std::uint64_t day = 1;
  for (;; ++day) {
    ASSERT_LT(day, 60u);
    const bool pastAnEighth = fs::exists(path(orvcli::kJournalName)) &&
                              fs::file_size(path(orvcli::kJournalName)) - head > baseSize / 8;
    if (day == 2) model_.erase(stemOf(kStems - 1));
    night([&](Model& model) { usual(model, day); });
    expectModel("day " + std::to_string(day));
    if (pastAnEighth) break;
    EXPECT_EQ(inode(orvcli::kIndexName), base_) << day;
    EXPECT_EQ(fs::file_size(path(orvcli::kIndexName)), baseSize) << day;
    EXPECT_TRUE(fs::exists(path(orvcli::kJournalName))) << day;
  }
  EXPECT_GT(day, 2u);
  EXPECT_NE(inode(orvcli::kIndexName), base_);
  EXPECT_FALSE(fs::exists(path(orvcli::kJournalName)));
  // The file written whole holds the stem gone since only in its journal: no more.
  EXPECT_EQ(contents(orvcli::kIndexName).find(stemOf(kStems - 1)), std::string::npos);
  // A night that changes nothing writes nothing.
  const std::string index = contents(orvcli::kIndexName);
  night([](Model&) {});
  EXPECT_FALSE(fs::exists(path(orvcli::kJournalName)));
  EXPECT_EQ(contents(orvcli::kIndexName), index);
  expectModel("after");
}

// A torn or damaged end of the journal is left out (its stems read as the
// entries before it said) and cut off at the next night's append.
TEST_F(IndexJournalTest, TornTailIsDiscardedAndCutOff) {
  night([](Model& model) { usual(model, 1); });
  const Model afterFirst = model_;
  const std::string whole = contents(orvcli::kJournalName);
  night([](Model& model) { usual(model, 2); });
  const std::string both = contents(orvcli::kJournalName);
  ASSERT_GT(both.size(), whole.size() + 16);
  const std::size_t second = both.size() - whole.size();  // one entry per stem
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{14}, second / kStems - 1}) {
    overwrite(orvcli::kJournalName, both.substr(0, whole.size() + cut));
    model_ = afterFirst;
    expectModel("cut " + std::to_string(cut));
  }
  std::string flipped = both;
  flipped[whole.size() + 10] ^= 0x41;  // the first of the second night's entries
  overwrite(orvcli::kJournalName, flipped);
  expectModel("flipped");
  // The next night appends after the last whole entry.
  night([](Model& model) { usual(model, 3); });
  expectModel("appended");
  EXPECT_EQ(inode(orvcli::kIndexName), base_);
}

// A journal amends only the file it was written for: with the file replaced
// or changed in place it is ignored, and the next night starts a new one.
TEST_F(IndexJournalTest, JournalOfAnotherFileIsIgnoredAndStartedAgain) {
  const std::string first = contents(orvcli::kIndexName);
  const Model firstModel = model_;
  night([](Model& model) { usual(model, 1); });
  const std::string journal = contents(orvcli::kJournalName);
  // The same bytes written again (another time), then another file in its place.
  overwrite(orvcli::kIndexName, first);
  model_ = firstModel;
  expectModel("rewritten in place");
  fs::remove(path(orvcli::kIndexName));
  overwrite(orvcli::kIndexName, first);
  expectModel("replaced");
  night([](Model& model) { usual(model, 1); });
  expectModel("new journal");
  EXPECT_NE(contents(orvcli::kJournalName).substr(0, 96), journal.substr(0, 96));
}

// A night killed while it wrote the file whole leaves a usable index: before
// the rename, the file and its journal as they were (and a temporary file);
// after it, the new file with the old journal, which amends the old file only.
TEST_F(IndexJournalTest, InterruptedRewriteLeavesAUsableIndex) {
  std::uint64_t day = 1;
  while (fs::exists(path(orvcli::kJournalName)) || day == 1) {
    const std::string journal =
        fs::exists(path(orvcli::kJournalName)) ? contents(orvcli::kJournalName) : "";
    night([&](Model& model) { usual(model, day); });
    ++day;
    ASSERT_LT(day, 60u);
    if (!fs::exists(path(orvcli::kJournalName)) && !journal.empty()) {
      overwrite(orvcli::kJournalName, journal);  // as if killed before its removal
      expectModel("old journal left");
      overwrite(".tmp-index-left", "zuvedur index 1\npartial");
      expectModel("temporary file left");
      night([&](Model& model) { usual(model, day); });
      expectModel("next night");
      return;
    }
  }
  FAIL() << "never written whole";
}

}  // namespace
