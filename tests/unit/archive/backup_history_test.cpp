#include "orvanelib/archive/backup_history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

#include "log_capture.hpp"
#include "orvanelib/backup/backup_metadata.hpp"
#include "tests/support/codec.hpp"

namespace {

namespace fs = std::filesystem;
using orvcli::BackupHistory;

// Unix seconds of a stamp read as UTC, plus `shift`.
long long utcOf(const std::string& stamp, long long shift = 0) {
  std::tm t{};
  t.tm_mon = std::stoi(stamp.substr(0, 2)) - 1;
  t.tm_mday = std::stoi(stamp.substr(2, 2));
  const int year = std::stoi(stamp.substr(4, 2));
  t.tm_year = year >= 69 ? year : year + 100;
  t.tm_hour = std::stoi(stamp.substr(6, 2));
  t.tm_min = std::stoi(stamp.substr(8, 2));
  t.tm_sec = std::stoi(stamp.substr(10, 2));
  return static_cast<long long>(::timegm(&t)) + shift;
}

// The SHA-1 recorded for the configuration "<sha>" (one byte): the pairs
// written below are intact.
std::string shaOf(char sha) { return testing_support::sha1Hex(std::string(1, sha)).value(); }

std::string metadata(const std::string& adom, const std::string& device, long long downloaded,
                     char sha) {
  orvlib::BackupMetadata meta;
  meta.Adom = adom;
  meta.Device = device;
  meta.Downloaded = std::to_string(downloaded);
  meta.Sha1 = shaOf(sha);
  return orvlib::renderBackupMetadata(meta);
}

// A backup pair named by the tool, whose Downloaded time is its stamp read
// as UTC plus `shift` seconds.
struct Pair {
  std::string adom;
  std::string device;
  std::string stamp;
  long long shift = 0;
  char sha = 'a';
  std::string name() const { return adom + "-" + device + "-" + stamp + ".xml"; }
  std::string content() const { return metadata(adom, device, utcOf(stamp, shift), sha); }
};

class HistoryTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("backup_history_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& content) {
    std::ofstream file(dir_ / name, std::ios::binary);
    file << content;
    ASSERT_TRUE(file.flush()) << name;
  }
  void write(const Pair& pair) {
    write(pair.name(), pair.content());
    write(pair.name().substr(0, pair.name().size() - 4) + ".conf", std::string(1, pair.sha));
  }
  BackupHistory scan() const { return BackupHistory::scanDirectory(dir_.string()); }
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  CapturedLog log_;

 private:
  fs::path dir_;
};

// A name's time in four bytes comes back whole and keeps the order, at the
// ends of the range the names can hold and across a leap second.
TEST(HistoryTimes, PackedTimesRoundTripInOrder) {
  const char* stamps[] = {"010169000000", "010169000001", "123169235960", "010170000000",
                          "022924120000", "063026235959", "063026235960", "070126000000",
                          "123168235959", "123168235960"};
  std::uint32_t last = 0;
  for (const char* stamp : stamps) {
    const std::uint64_t time = orvlib::stampTime(stamp).value();
    const std::uint32_t packed = BackupHistory::packTime(time);
    EXPECT_EQ(BackupHistory::unpackTime(packed), time) << stamp;
    if (stamp != stamps[0]) {
      EXPECT_GT(packed, last) << stamp;
    }
    last = packed;
  }
}

// The newest earlier backup is the one with the newest Downloaded time, found
// without reading every file: the cases where names and contents disagree.
TEST_F(HistoryTest, NewestTable) {
  struct Case {
    const char* name;
    std::vector<Pair> pairs;
    std::vector<std::pair<std::string, std::string>> others;  // name, content
    std::string adom, device;
    std::string stamp;  // "" = no earlier backup
    char sha = 'a';
    std::vector<std::string> debug;
  };
  const Case cases[] = {
      {"stamps across a year boundary",
       {{"root", "FW1", "123125235959", 0, 'a'}, {"root", "FW1", "010126000001", 0, 'b'}},
       {},
       "root",
       "FW1",
       "010126000001",
       'b',
       {}},
      {"two-digit years 99 and 00",
       {{"root", "FW1", "123199120000", 0, 'a'}, {"root", "FW1", "010100120000", 0, 'b'}},
       {},
       "root",
       "FW1",
       "010100120000",
       'b',
       {}},
      {"a newer name with an older Downloaded time",
       {{"root", "FW1", "010126000000", -4 * 3600, 'a'}, {"root", "FW1", "123125230000", 0, 'b'}},
       {},
       "root",
       "FW1",
       "123125230000",
       'b',
       {}},
      {"stamps of runs in different time zones (UTC+14, then UTC-12)",
       {{"root", "FW1", "010126000000", -14 * 3600, 'a'},
        {"root", "FW1", "123125080000", 12 * 3600, 'b'}},
       {},
       "root",
       "FW1",
       "123125080000",
       'b',
       {}},
      {"a name far ahead of its Downloaded time",
       {{"root", "FW1", "061526010203", 0, 'b'}, {"root", "FW1", "061426010203", 0, 'c'}},
       {{"root-FW1-010168000000.xml", metadata("root", "FW1", 1'000'000'000, 'a')}},
       "root",
       "FW1",
       "061526010203",
       'b',
       {}},
      {"equal Downloaded times: the newer name",
       {{"root", "FW1", "061526010203", 0, 'a'}, {"root", "FW1", "061526010204", -1, 'b'}},
       {},
       "root",
       "FW1",
       "061526010204",
       'b',
       {}},
      {"malformed and misnamed newer files are passed over",
       {{"root", "FW1", "010126000000", 0, 'a'}},
       {{"root-FW1-010326000000.xml", "<orvane><name>FW1</name>"},
        {"root-FW1-010226000000.xml", metadata("root", "FW2", utcOf("010226000000"), 'b')},
        {"root-FW1-010426000000.xml", metadata("root", "FW1", 12, 'x').substr(1)}},
       "root",
       "FW1",
       "010126000000",
       'a',
       {"Ignoring file root-FW1-010326000000.xml: not XML",
        "Ignoring file root-FW1-010226000000.xml: its name is not that of a backup of FW2 (root)",
        "Ignoring file root-FW1-010426000000.xml: "}},
      {"names that are not the tool's",
       {},
       {{"root-FW1-023026000000.xml", metadata("root", "FW1", 1, 'b')},
        {"root-FW1-12345678901.xml", metadata("root", "FW1", 1, 'b')},
        {"root-FW1-0101260000000.xml", metadata("root", "FW1", 1, 'b')},
        {"root-FW1_010126000000.xml", metadata("root", "FW1", 1, 'b')},
        {"notes.xml", metadata("root", "FW1", 1, 'b')}},
       "root",
       "FW1",
       "",
       'a',
       {"Ignoring file root-FW1-023026000000.xml: its name is not that of a backup",
        "Ignoring file root-FW1-12345678901.xml: its name is not that of a backup",
        "Ignoring file notes.xml: its name is not that of a backup"}},
      {"another device with a common prefix",
       {{"root", "FW1", "010126000000", 0, 'a'}, {"root", "FW1-b", "010326000000", 0, 'b'}},
       {},
       "root",
       "FW1",
       "010126000000",
       'a',
       {}},
      {"the device with the longer name",
       {{"root", "FW1", "010326000000", 0, 'a'}, {"root", "FW1-b", "010126000000", 0, 'b'}},
       {},
       "root",
       "FW1-b",
       "010126000000",
       'b',
       {}},
      {"two devices of one name stem",
       {{"a-b", "c", "010326000000", 0, 'a'}, {"a", "b-c", "010126000000", 0, 'b'}},
       {},
       "a",
       "b-c",
       "010126000000",
       'b',
       {}},
      {"another ADOM", {{"other", "FW1", "010326000000", 0, 'a'}}, {}, "root", "FW1", "", 'a', {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    log_.text.clear();
    for (const auto& pair : c.pairs) write(pair);
    for (const auto& [name, content] : c.others) write(name, content);
    BackupHistory history = scan();
    const BackupHistory::Entry* newest = history.newest(c.adom, c.device);
    if (c.stamp.empty()) {
      EXPECT_EQ(newest, nullptr);
    } else {
      ASSERT_NE(newest, nullptr);
      EXPECT_EQ(newest->stamp, c.stamp);
      EXPECT_EQ(newest->sha1, shaOf(c.sha));
    }
    for (const auto& line : c.debug) EXPECT_NE(log_.text.find(line), std::string::npos) << line;
    TearDown();
  }
}

// A year of nightly pairs for two devices: the newest is found by reading a
// few files, whatever the time zone the stamps were written in, and -keep
// deletes the older pairs of that device only.
TEST_F(HistoryTest, YearOfNightlyPairs) {
  constexpr long long kDay = 86400;
  const long long start = utcOf("010125023000");
  for (const char* device : {"FW1", "FW1-b"}) {
    for (long long d = 0; d < 365; ++d) {
      // Stamps in UTC+10: Downloaded is ten hours before the stamp read as UTC.
      const std::time_t stampAsUtc = static_cast<std::time_t>(start + d * kDay);
      std::tm t{};
      ::gmtime_r(&stampAsUtc, &t);
      char stamp[16];
      std::strftime(stamp, sizeof stamp, "%m%d%y%H%M%S", &t);
      write(Pair{"root", device, stamp, -10 * 3600, d == 364 ? 'f' : 'a'});
    }
  }
  write("root-FW1-010203040506.xml", "<orvane><name>FW1</name>");  // malformed, old
  write("root-FW1-010203040506.conf", "not deleted with unreadable metadata");
  write("notes.xml", "foreign");

  BackupHistory history = scan();
  const BackupHistory::Entry* newest = history.newest("root", "FW1");
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->stamp, "123125023000");
  EXPECT_EQ(newest->sha1, shaOf('f'));
  EXPECT_LE(history.filesRead(), 3u);
  EXPECT_EQ(log_.text.find("Ignoring file root-FW1-010203040506.xml"), std::string::npos);

  // A pair written now is the newest, without reading it back.
  const std::size_t read = history.filesRead();
  history.add("root", "FW1", {"010126023000", utcOf("010126023000"), std::string(40, 'e')});
  EXPECT_EQ(history.newest("root", "FW1")->sha1, std::string(40, 'e'));
  // The same stamp again replaces it.
  history.add("root", "FW1", {"010126023000", utcOf("010126023000"), std::string(40, 'd')});
  EXPECT_EQ(history.newest("root", "FW1")->sha1, std::string(40, 'd'));
  EXPECT_EQ(history.filesRead(), read);

  history.prune("root", "FW1", 2, "010126023000");
  std::set<std::string> expected = {"root-FW1-010203040506.xml", "root-FW1-010203040506.conf",
                                    "notes.xml", "root-FW1-123125023000.xml",
                                    "root-FW1-123125023000.conf"};
  std::size_t others = 0;
  for (const auto& name : files()) {
    if (name.starts_with("root-FW1-b-")) {
      ++others;
    } else {
      EXPECT_TRUE(expected.erase(name) == 1) << name;
    }
  }
  EXPECT_TRUE(expected.empty());
  EXPECT_EQ(others, 2u * 365);
  EXPECT_NE(log_.text.find("Ignoring file root-FW1-010203040506.xml: not XML"), std::string::npos);
  EXPECT_NE(log_.text.find("Deleted old backup of device FW1: root-FW1-123025023000.conf"),
            std::string::npos);
  EXPECT_NE(log_.text.find("Deleted old backup of device FW1: root-FW1-123025023000.xml"),
            std::string::npos);
  // The pair written now is not in the folder; the kept one still is.
  EXPECT_EQ(history.newest("root", "FW1")->sha1, std::string(40, 'd'));
  history.prune("root", "FW1", 1, "010126023000");
  EXPECT_FALSE(files().contains("root-FW1-123125023000.xml"));
  EXPECT_EQ(history.newest("root", "FW1-b")->stamp, "123125023000");
}

}  // namespace

namespace {

// What one run of a history over the folder verified: basis and retention
// (keeping everything) of FW1, then the index is written.
struct Night {
  std::size_t hashed = 0;
  std::size_t read = 0;
  BackupHistory::Basis basis;
};

}  // namespace

// Pairs verified once are known intact from their stat data; a file changed
// in place with its modification time put back is hashed and found damaged
// (its change time tells); a damaged index is rebuilt from the files.
TEST_F(HistoryTest, IndexSparesRereadingButNotChangedFiles) {
  const std::size_t count = BackupHistory::kIndexMinPairs;
  std::vector<std::string> stamps;
  for (std::size_t d = 0; d < count; ++d) {
    std::time_t when = 1735700000 + static_cast<std::time_t>(d) * 86400;
    std::tm t{};
    ::gmtime_r(&when, &t);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%m%d%y%H%M%S", &t);
    stamps.push_back(stamp);
    write(Pair{"root", "FW1", stamp, 0, 'a'});
  }
  const fs::path dir =
      fs::temp_directory_path() / ("backup_history_test_" + std::to_string(::getpid()));
  auto night = [&] {
    BackupHistory history = scan();
    history.recordChangesBefore({std::time(nullptr) + 3600, 0});
    Night seen;
    BackupHistory::Basis basis = history.basis("root", "FW1");
    seen.basis.defective = basis.defective;
    history.prune("root", "FW1", count + 1, stamps.back());
    history.release("root", "FW1");
    history.saveIndex();
    seen.hashed = history.filesHashed();
    seen.read = history.filesRead();
    return seen;
  };
  Night first = night();
  EXPECT_EQ(first.hashed, count);
  EXPECT_TRUE(fs::exists(dir / ".zuvedur-index"));
  Night second = night();
  EXPECT_EQ(second.hashed, 0u);
  EXPECT_EQ(second.read, 0u);

  // The newest configuration rewritten, same size, its times put back.
  const fs::path changed = dir / ("root-FW1-" + stamps.back() + ".conf");
  const auto mtime = fs::last_write_time(changed);
  write("root-FW1-" + stamps.back() + ".conf", "b");
  fs::last_write_time(changed, mtime);
  log_.text.clear();
  Night third = night();
  EXPECT_EQ(third.hashed, 1u);
  ASSERT_EQ(third.basis.defective.size(), 1u);
  EXPECT_EQ(third.basis.defective[0].first, stamps.back());
  EXPECT_EQ(third.basis.defective[0].second, "configuration damaged");

  // A metadata file rewritten is read again (as is the damaged pair's: a
  // pair not intact is never recorded).
  write(Pair{"root", "FW1", stamps.front(), 0, 'c'}.name(),
        Pair{"root", "FW1", stamps.front(), 0, 'c'}.content());
  const Night fourth = night();
  EXPECT_EQ(fourth.read, 2u);
  EXPECT_NE(log_.text.find("earlier backups not intact, kept out of retention: [" + stamps.front() +
                           " (configuration damaged)]"),
            std::string::npos)
      << log_.text;

  // Damage anywhere in the index: every pair is verified from its files again.
  for (const char* garbage : {"zuvedur index 1\nrubbish", "not an index"}) {
    write(".zuvedur-index", garbage);
    EXPECT_EQ(night().hashed, count) << garbage;
    EXPECT_EQ(night().hashed, 2u) << garbage;  // the damaged ones only
  }
  // A byte changed or the file cut anywhere never changes a verdict.
  std::string index;
  {
    std::ifstream in(dir / ".zuvedur-index", std::ios::binary);
    index.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(index.size(), 64u);
  for (std::size_t at = 0; at < index.size(); at += index.size() / 23 + 1) {
    std::string damaged = index;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    for (const std::string& bytes : {damaged, index.substr(0, at)}) {
      write(".zuvedur-index", bytes);
      const Night seen = night();
      ASSERT_EQ(seen.basis.defective.size(), 1u) << at;
      EXPECT_EQ(seen.basis.defective[0].first, stamps.back()) << at;
    }
  }
}

namespace {

// `count` stamps a day apart, oldest first.
std::vector<std::string> dailyStamps(std::size_t count, std::time_t from = 1735700000) {
  std::vector<std::string> stamps;
  for (std::size_t d = 0; d < count; ++d) {
    const std::time_t when = from + static_cast<std::time_t>(d) * 86400;
    std::tm t{};
    ::gmtime_r(&when, &t);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%m%d%y%H%M%S", &t);
    stamps.emplace_back(stamp);
  }
  return stamps;
}

// What a night of the history found of FW1.
struct Looked {
  bool listed = false;
  std::string newest;  // its stamp, "" for none
  std::size_t staleRemoved = 0;
};

}  // namespace

// The folder's names are taken from the listing the last run left only
// while nothing has changed the folder's entries since: a pair added,
// removed or renamed by hand, or a temporary file a killed run left, makes
// the next run read the folder (and sweep), and it sees the change.
TEST_F(HistoryTest, FolderNamesTakenAsLeftOnlyWhileUnchanged) {
  const std::vector<std::string> stamps = dailyStamps(BackupHistory::kIndexMinPairs + 2);
  const std::string last = stamps.back();
  const std::string before = stamps[stamps.size() - 2];
  for (std::size_t i = 0; i + 1 < stamps.size(); ++i) write(Pair{"root", "FW1", stamps[i]});
  const fs::path dir =
      fs::temp_directory_path() / ("backup_history_test_" + std::to_string(::getpid()));
  auto night = [&] {
    Looked looked;
    BackupHistory history =
        BackupHistory::scanDirectory(dir.string(), std::time(nullptr) - 3600, &looked.staleRemoved);
    looked.listed = history.namesListed();
    if (const auto* newest = history.newest("root", "FW1")) looked.newest = newest->stamp;
    history.release("root", "FW1");
    history.saveIndex();
    return looked;
  };
  EXPECT_FALSE(night().listed);
  EXPECT_TRUE(fs::exists(dir / ".zuvedur-names"));
  const Looked unchanged = night();
  EXPECT_TRUE(unchanged.listed);
  EXPECT_EQ(unchanged.newest, before);

  auto name = [](const std::string& stamp, const char* ending) {
    return "root-FW1-" + stamp + ending;
  };
  struct Change {
    const char* what;
    std::function<void()> make;
    std::string newest;
    std::size_t staleRemoved = 0;
  };
  const Change changes[] = {
      {"a newer pair added",
       [&] {
         write(Pair{"root", "FW1", last, 0, 'b'});
       },
       last},
      {"the newest pair removed",
       [&] {
         fs::remove(dir / name(last, ".xml"));
         fs::remove(dir / name(last, ".conf"));
       },
       before},
      {"a metadata file renamed",
       [&] {
         fs::rename(dir / name(before, ".xml"), dir / name(last, ".xml"));
         fs::rename(dir / name(before, ".conf"), dir / name(last, ".conf"));
       },
       last},
      {"a killed run's temporary file",
       [&] {
         write(".tmp-a1B2c3", "half");
         fs::last_write_time(dir / ".tmp-a1B2c3",
                             fs::file_time_type::clock::now() - std::chrono::hours(2));
       },
       last, 1},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    ASSERT_TRUE(night().listed);
    change.make();
    const Looked seen = night();
    EXPECT_FALSE(seen.listed);
    EXPECT_EQ(seen.newest, change.newest);
    EXPECT_EQ(seen.staleRemoved, change.staleRemoved);
    const Looked next = night();
    EXPECT_TRUE(next.listed);
    EXPECT_EQ(next.newest, change.newest);
  }
}

// A change made while a run works in the folder is in the names it leaves;
// a listing torn, cut or damaged anywhere counts as none.
TEST_F(HistoryTest, FolderNamesKeepChangesDuringTheRunAndNeverTrustDamage) {
  const std::vector<std::string> stamps = dailyStamps(BackupHistory::kIndexMinPairs + 1);
  for (std::size_t i = 0; i + 1 < stamps.size(); ++i) write(Pair{"root", "FW1", stamps[i]});
  const fs::path dir =
      fs::temp_directory_path() / ("backup_history_test_" + std::to_string(::getpid()));
  auto night = [&](const std::function<void()>& meanwhile = {}) {
    BackupHistory history = scan();
    Looked looked;
    looked.listed = history.namesListed();
    if (const auto* newest = history.newest("root", "FW1")) looked.newest = newest->stamp;
    if (meanwhile) meanwhile();
    history.release("root", "FW1");
    history.saveIndex();
    return looked;
  };
  night();
  ASSERT_TRUE(night().listed);
  // Judged on the names it found; the pair added meanwhile is known next time.
  const Looked during = night([&] { write(Pair{"root", "FW1", stamps.back(), 0, 'b'}); });
  EXPECT_EQ(during.newest, stamps[stamps.size() - 2]);
  const Looked after = night();
  EXPECT_TRUE(after.listed);
  EXPECT_EQ(after.newest, stamps.back());

  // Retention's deletions are in the names left for the next run.
  {
    BackupHistory history = scan();
    ASSERT_TRUE(history.namesListed());
    history.basis("root", "FW1");
    history.prune("root", "FW1", 3, stamps.back());
    history.release("root", "FW1");
    history.saveIndex();
  }
  ASSERT_EQ(files().size(), 3u * 2 + 2);  // three pairs, the index, the names
  const Looked pruned = night();
  EXPECT_TRUE(pruned.listed);
  EXPECT_EQ(pruned.newest, stamps.back());
  EXPECT_EQ(night([&] { fs::remove(dir / ("root-FW1-" + stamps.back() + ".xml")); }).newest,
            stamps.back());
  const Looked removed = night();
  EXPECT_TRUE(removed.listed);
  EXPECT_EQ(removed.newest, stamps[stamps.size() - 2]);

  std::string listing;
  {
    std::ifstream in(dir / ".zuvedur-names", std::ios::binary);
    listing.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(listing.size(), 150u);
  for (std::size_t at = 0; at < listing.size(); at += listing.size() / 29 + 1) {
    std::string damaged = listing;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x21);
    for (const std::string& bytes : {damaged, listing.substr(0, at)}) {
      write(".zuvedur-names", bytes);  // in place: the folder's entries unchanged
      const Looked seen = night();
      EXPECT_FALSE(seen.listed) << at;
      EXPECT_EQ(seen.newest, stamps[stamps.size() - 2]) << at;
      // Left whole again by that night, for the next case.
      ASSERT_TRUE(night().listed) << at;
      std::ifstream in(dir / ".zuvedur-names", std::ios::binary);
      listing.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
}

// Nights whose changes go to the index's journal keep the index exact,
// though a device's section is given back once it is judged: the pair a
// night adds is recorded, a pair changed behind the run's back (its times
// put back) or removed by hand drops out, the others stay recorded.
TEST_F(HistoryTest, JournalNightsKeepTheIndexExact) {
  const std::vector<std::string> stamps = dailyStamps(BackupHistory::kIndexMinPairs + 3);
  const std::size_t last = stamps.size() - 1;
  for (std::size_t d = 0; d + 2 < stamps.size(); ++d) write(Pair{"root", "FW1", stamps[d]});
  const fs::path dir =
      fs::temp_directory_path() / ("backup_history_test_" + std::to_string(::getpid()));
  // One night, adding the pair of `stamp` when given (else verifying every
  // pair, as retention does); what the index holds after it.
  auto night = [&](const std::string& stamp) {
    BackupHistory history = scan();
    history.recordChangesBefore({std::time(nullptr) + 3600, 0});
    (void)history.basis("root", "FW1");
    if (stamp.empty()) {
      history.prune("root", "FW1", stamps.size() + 1, stamps[last - 2]);
    } else {
      const Pair pair{"root", "FW1", stamp};
      write(pair);
      history.add("root", "FW1", {stamp, utcOf(stamp), shaOf(pair.sha)});
    }
    history.release("root", "FW1");
    history.saveIndex();
    std::set<std::string> recorded;
    for (std::uint64_t time : orvcli::BackupIndex::open(dir.string()).take("root-FW1").times()) {
      recorded.insert(orvlib::stampText(time));
    }
    return recorded;
  };
  std::set<std::string> present(stamps.begin(), stamps.end() - 2);
  EXPECT_EQ(night(""), present);  // every pair verified, written whole
  auto inode = [&] {
    struct stat info {};
    return ::stat((dir / ".zuvedur-index").c_str(), &info) == 0 ? info.st_ino : 0;
  };
  const ino_t base = inode();
  present.insert(stamps[last - 1]);
  EXPECT_EQ(night(stamps[last - 1]), present);
  EXPECT_TRUE(fs::exists(dir / ".zuvedur-journal"));

  const fs::path changed = dir / ("root-FW1-" + stamps[last - 1] + ".conf");
  const auto mtime = fs::last_write_time(changed);
  write("root-FW1-" + stamps[last - 1] + ".conf", "b");
  fs::last_write_time(changed, mtime);
  fs::remove(dir / ("root-FW1-" + stamps[3] + ".xml"));
  fs::remove(dir / ("root-FW1-" + stamps[3] + ".conf"));
  present.erase(stamps[last - 1]);
  present.erase(stamps[3]);
  present.insert(stamps[last]);
  EXPECT_EQ(night(stamps[last]), present);
  // All of it from the journal: the file itself was not written again.
  EXPECT_EQ(inode(), base);
  EXPECT_EQ(night(""), present);
}

// The names a run holds packed while their device waits come back whole:
// times a second, days, months and decades apart, earlier and later in the
// day, a leap day and a leap second. Retention then finds every pair.
TEST_F(HistoryTest, PackedNamesComeBackWhole) {
  const std::vector<std::string> stamps = {"010170000000", "022924120000", "030124115959",
                                           "063026235960", "070126000000", "070126000001",
                                           "070126235959", "070226000000", "070526120000",
                                           "081526120000", "123168235959"};
  for (const std::string& stamp : stamps) write(Pair{"root", "FW1", stamp});
  BackupHistory history = scan();
  EXPECT_EQ(history.basis("root", "FW1").intact->stamp, stamps.back());
  history.prune("root", "FW1", 1, stamps.back());
  EXPECT_EQ(files(), (std::set<std::string>{"root-FW1-" + stamps.back() + ".conf",
                                            "root-FW1-" + stamps.back() + ".xml"}));
  EXPECT_EQ(log_.text.find("WARNING"), std::string::npos) << log_.text;
}
