// The night's pack as libgit2 reads it back: every blob byte for byte
// (libgit2 checks each id it reads against the bytes), whole or as a delta,
// and nothing left behind by a pack that was not finished.
#include <git2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orvanelib/archive/backup_git.hpp"
#include "orvanelib/archive/backup_git_parts.hpp"

namespace orvcli::gitparts {
namespace {

namespace fs = std::filesystem;

git_oid idOf(const std::string& bytes) {
  auto hex = BackupGit::blobIdOf(bytes);
  git_oid id{};
  EXPECT_TRUE(hex.has_value());
  if (hex) {
    EXPECT_EQ(git_oid_fromstr(&id, hex->hex.c_str()), 0);
  }
  return id;
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::string configText(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += "    edit \"net-" + std::to_string(i) + "\"\n        set subnet 10.0." +
            std::to_string(i % 250) + ".0 255.255.255.0\n    next\n";
  }
  return text;
}

std::vector<std::string> files(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class NightPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git_libgit2_init();
    root_ = fs::temp_directory_path() / ("nightpack_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    ASSERT_EQ(git_repository_init(&repo_, root_.c_str(), 0), 0);
    gitDir_ = git_repository_path(repo_);
  }
  void TearDown() override {
    git_repository_free(repo_);
    fs::remove_all(root_);
    git_libgit2_shutdown();
  }
  std::vector<std::string> strays() const {
    std::vector<std::string> left;
    for (const std::string& name : files(gitDir_)) {
      if (name.starts_with("zuvedur-")) left.push_back(name);
    }
    return left;
  }

  // Every blob read back whole by a repository opened afresh, as git would.
  void expectReadBack(const std::vector<std::string>& blobs) const {
    git_repository* fresh = nullptr;
    ASSERT_EQ(git_repository_open(&fresh, root_.c_str()), 0);
    for (const std::string& bytes : blobs) {
      const git_oid id = idOf(bytes);
      git_blob* blob = nullptr;
      EXPECT_EQ(git_blob_lookup(&blob, fresh, &id), 0);
      if (blob == nullptr) continue;
      EXPECT_EQ(std::string(static_cast<const char*>(git_blob_rawcontent(blob)),
                            static_cast<std::size_t>(git_blob_rawsize(blob))),
                bytes);
      git_blob_free(blob);
    }
    git_repository_free(fresh);
  }

  fs::path root_;
  std::string gitDir_;
  git_repository* repo_ = nullptr;
};

TEST_F(NightPackTest, BlobsReadBackAsTheyWereAddedWholeOrAsDeltas) {
  const std::string body = configText(2000);  // about 100 KB
  const std::string random = randomBytes(70000, 7);
  struct Case {
    const char* what;
    std::string bytes;
    NightPack::Kind kind;
  };
  const std::vector<Case> cases = {
      {"empty", "", NightPack::Configuration},
      {"shorter than a delta", "config system\nend\n", NightPack::Configuration},
      {"the first of its kind: whole", "# FW1 secret ENC abc\n" + body, NightPack::Configuration},
      {"another head", "# FW2 secret ENC xyzzy-plugh\n" + body, NightPack::Configuration},
      {"a line changed in the middle",
       "# FW3\n" + body.substr(0, 50000) + "    set changed\n" + body.substr(50010),
       NightPack::Configuration},
      {"grown at its end, copies past 64 KiB", "# FW4\n" + body + body + "tail\n",
       NightPack::Configuration},
      {"nothing shared: whole, the next base", random, NightPack::Configuration},
      {"one byte apart from that base", random.substr(0, 35000) + "!" + random.substr(35001),
       NightPack::Configuration},
      {"metadata has a base of its own",
       "<metadata><name>FW1</name></metadata>" + body.substr(0, 300), NightPack::Metadata},
      {"metadata as a delta", "<metadata><name>FW2</name></metadata>" + body.substr(0, 300),
       NightPack::Metadata},
      {"zero bytes and high bytes", std::string(5000, '\0') + std::string(5000, '\xff'),
       NightPack::Configuration},
  };
  NightPack pack;
  std::size_t total = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(pack.add(gitDir_, idOf(c.bytes), c.bytes, c.kind)) << c.what;
    total += c.bytes.size();
  }
  // Once: the same blob again is not a second object.
  ASSERT_TRUE(pack.add(gitDir_, idOf(cases[3].bytes), cases[3].bytes, NightPack::Configuration));
  EXPECT_FALSE(pack.empty());
  ASSERT_TRUE(pack.finish(repo_));
  EXPECT_TRUE(strays().empty());

  const auto packs = files(fs::path(gitDir_) / "objects/pack");
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_TRUE(packs[0].starts_with("pack-") && packs[0].ends_with(".idx")) << packs[0];
  EXPECT_EQ(packs[1], packs[0].substr(0, packs[0].size() - 4) + ".pack");
  const auto packSize = fs::file_size(fs::path(gitDir_) / "objects/pack" / packs[1]);
  EXPECT_LT(packSize, total / 4) << "the shared text is stored once";

  // Read by a repository opened afresh, as git would.
  git_repository* fresh = nullptr;
  ASSERT_EQ(git_repository_open(&fresh, root_.c_str()), 0);
  for (const Case& c : cases) {
    const git_oid id = idOf(c.bytes);
    git_blob* blob = nullptr;
    ASSERT_EQ(git_blob_lookup(&blob, fresh, &id), 0) << c.what;
    EXPECT_EQ(std::string(static_cast<const char*>(git_blob_rawcontent(blob)),
                          static_cast<std::size_t>(git_blob_rawsize(blob))),
              c.bytes)
        << c.what;
    git_blob_free(blob);
  }
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, fresh), 0);
  std::size_t objects = 0;
  git_odb_foreach(
      odb, [](const git_oid*, void* count) { return ++*static_cast<std::size_t*>(count), 0; },
      &objects);
  EXPECT_EQ(objects, cases.size());
  git_odb_free(odb);
  git_repository_free(fresh);
}

// The night's first configuration, the base of the next ones, may be the
// one unlike the fleet: every delta on it would carry that difference.
TEST_F(NightPackTest, BaseUnlikeTheFleetGivesWayToOneLikeIt) {
  const std::string body = configText(400);  // about 20 KB
  std::string odd = body;
  for (std::size_t at = 0; at < odd.size(); at += 97) odd[at] = '#';
  const auto device = [&](std::size_t i) {
    const std::string secret = randomBytes(48, static_cast<unsigned>(i));
    std::string text = "set hostname FW-" + std::to_string(i) + "\nset password ENC ";
    for (unsigned char c : secret) text += static_cast<char>('A' + c % 26);
    return text + "\n" + body;
  };
  std::vector<std::string> blobs = {odd};
  for (std::size_t i = 1; i <= 200; ++i) blobs.push_back(device(i));
  NightPack pack;
  for (const std::string& bytes : blobs) {
    ASSERT_TRUE(pack.add(gitDir_, idOf(bytes), bytes, NightPack::Configuration));
  }
  ASSERT_TRUE(pack.finish(repo_));
  const auto packs = files(fs::path(gitDir_) / "objects/pack");
  ASSERT_EQ(packs.size(), 2u);
  // On the odd base each delta holds some 5 KB of copies and inserts (2.6 KB
  // compressed: 520 KB in all); on a device like the others, its name and
  // secret, after the few tried first.
  EXPECT_LT(fs::file_size(fs::path(gitDir_) / "objects/pack" / packs[1]), 200u * 1000u);
  expectReadBack(blobs);
}

TEST_F(NightPackTest, UnfinishedPackLeavesNothing) {
  {
    NightPack pack;
    EXPECT_TRUE(pack.empty());
    ASSERT_TRUE(pack.finish(repo_));  // nothing to write: no pack
    ASSERT_TRUE(pack.add(gitDir_, idOf("one\n"), "one\n", NightPack::Configuration));
    EXPECT_EQ(strays().size(), 1u);
  }
  EXPECT_TRUE(strays().empty());
  EXPECT_TRUE(files(fs::path(gitDir_) / "objects/pack").empty());
}

// Nights' packs merged into one once they are more than the limit: every
// blob still read back (deltas within each pack kept); packs that share an
// object are left as they are.
TEST_F(NightPackTest, PacksBeyondTheLimitAreMergedIntoOne) {
  const std::string body = configText(500);
  std::vector<std::string> blobs;
  for (int night = 0; night < 3; ++night) {
    NightPack pack;
    for (int device = 0; device < 3; ++device) {
      blobs.push_back("# night " + std::to_string(night) + " device " + std::to_string(device) +
                      "\n" + body);
      ASSERT_TRUE(pack.add(gitDir_, idOf(blobs.back()), blobs.back(), NightPack::Configuration));
    }
    ASSERT_TRUE(pack.finish(repo_));
  }
  const fs::path packs = fs::path(gitDir_) / "objects/pack";
  mergePacks(repo_, gitDir_, 3);
  EXPECT_EQ(files(packs).size(), 6u) << "not more than the limit";
  mergePacks(repo_, gitDir_, 2);
  ASSERT_EQ(files(packs).size(), 2u);
  expectReadBack(blobs);

  // Two more packs, one holding a blob the merged pack holds too.
  for (const std::string& bytes : {blobs[0], std::string("new\n")}) {
    NightPack pack;
    ASSERT_TRUE(pack.add(gitDir_, idOf(bytes), bytes, NightPack::Configuration));
    ASSERT_TRUE(pack.finish(repo_));
  }
  mergePacks(repo_, gitDir_, 2);
  EXPECT_EQ(files(packs).size(), 6u);
  EXPECT_TRUE(strays().empty());
}

// Packs git gave a meaning of their own (kept, cruft, promisor), and packs a
// multi-pack-index names, are git's to merge: left as they are.
TEST_F(NightPackTest, PacksGitMarkedAreNotMerged) {
  const fs::path packs = fs::path(gitDir_) / "objects/pack";
  for (const char* mark : {".keep", ".mtimes", ".promisor", "multi-pack-index"}) {
    fs::remove_all(packs);
    for (int night = 0; night < 3; ++night) {
      NightPack pack;
      const std::string bytes = std::string(mark) + " night " + std::to_string(night) + "\n";
      ASSERT_TRUE(pack.add(gitDir_, idOf(bytes), bytes, NightPack::Configuration));
      ASSERT_TRUE(pack.finish(repo_));
    }
    const std::vector<std::string> before = files(packs);
    ASSERT_EQ(before.size(), 6u);
    const std::string marked =
        std::string(mark).starts_with(".")
            ? before.front().substr(0, before.front().size() - 4) + mark  // beside the first pack
            : std::string(mark);
    std::ofstream(packs / marked) << "";
    mergePacks(repo_, gitDir_, 1);
    std::vector<std::string> after = files(packs);
    std::erase(after, marked);
    // Without the marked pack two are left to merge, with an index over
    // several packs none.
    EXPECT_EQ(after.size(), std::string(mark) == "multi-pack-index" ? 6u : 4u) << mark;
    EXPECT_TRUE(fs::exists(packs / marked)) << mark;
  }
}

}  // namespace
}  // namespace orvcli::gitparts
