// Trees written from sorted entries, as they are made, have the ids libgit2 gives
// the same entries (git's order puts a folder "a" after a file "a.conf"),
// and trees are read back only when they are ones git would write.
#include <git2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "orvanelib/archive/backup_git_parts.hpp"

namespace orvcli::gitparts {
namespace {

namespace fs = std::filesystem;

// Builds the same tree in two ways and compares the object ids, which agree only if names, modes,
// ids and order agree byte for byte. A tree made by libgit2 is read through TreeEntries and merged
// with updates by writeTree, while the test merges the same entries itself and gives them to
// git_treebuilder. The other tests hand raw bytes to the parser and a conflicting update to the
// writer. The entry ids are made up, so libgit2's check that objects exist is switched off while a
// test runs.
struct Named {
  std::string name;
  bool tree;
};

// Consecutive bytes from the seed, wrapping at 256: seed 1 gives 1 to 20, seed 250 gives 250 to
// 255 and then 0 to 13. Ids repeat after 256 seeds, which does no harm because only names must be
// unique in a tree.
git_oid fakeId(unsigned char seed) {
  git_oid id{};
  for (std::size_t i = 0; i < GIT_OID_RAWSZ; ++i) id.id[i] = static_cast<unsigned char>(seed + i);
  return id;
}

class TreeObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git_libgit2_init();
    // Entries name made-up ids: libgit2 need not find them.
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
    root_ = fs::temp_directory_path() / ("treeobject_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    ASSERT_EQ(git_repository_init(&repo_, root_.c_str(), 0), 0);
    ASSERT_EQ(git_repository_odb(&odb_, repo_), 0);
  }
  void TearDown() override {
    // The object database was handed out as a reference of its own, so it is freed apart from the
    // repository.
    git_odb_free(odb_);
    git_repository_free(repo_);
    fs::remove_all(root_);
    // The option holds for the whole process, not for this repository, so it is put back for
    // whatever runs next.
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 1);
    git_libgit2_shutdown();
  }
  // libgit2's tree of `entries` (ids from their position, `seed` apart).
  git_oid libgit2Tree(const std::vector<Named>& entries, unsigned char seed) {
    git_treebuilder* builder = nullptr;
    EXPECT_EQ(git_treebuilder_new(&builder, repo_, nullptr), 0);
    unsigned char n = seed;
    // The builder sorts by itself, so entries may come in any order; only their position decides
    // which id they get.
    for (const Named& entry : entries) {
      const git_oid id = fakeId(n++);
      EXPECT_EQ(git_treebuilder_insert(nullptr, builder, entry.name.c_str(), &id,
                                       entry.tree ? GIT_FILEMODE_TREE : GIT_FILEMODE_BLOB),
                0)
          << entry.name;
    }
    git_oid id{};
    EXPECT_EQ(git_treebuilder_write(&id, builder), 0);
    git_treebuilder_free(builder);
    return id;
  }
  fs::path root_;
  // Null until SetUp fills them. TearDown also runs after a SetUp that stopped early, and
  // libgit2's free functions accept null.
  git_repository* repo_ = nullptr;
  git_odb* odb_ = nullptr;
};

TEST_F(TreeObjectTest, TreesHaveTheIdsLibgit2Gives) {
  struct Case {
    const char* what;
    std::vector<Named> head;     // ids fakeId(1...), wrapping
    std::vector<Named> updates;  // ids fakeId(100...), wrapping, in git's order
  };
  // Names chosen around '/', the byte git adds to a folder's name for sorting: '-' is 0x2d, '.'
  // 0x2e, '/' 0x2f and '0' 0x30. In the second case this gives a-b.conf, a.conf, the folder a,
  // then a0. The updates there insert a.conf, replace a0 and append zz.
  std::vector<Case> cases = {
      {"a new folder", {}, {{"a.conf", false}, {"a.xml", false}, {"b.conf", false}}},
      {"a folder sorts as if it ended with '/'",
       {{"a", true}, {"a-b.conf", false}, {"a0", false}, {"b", false}},
       {{"a.conf", false}, {"a0", false}, {"zz", false}}},
      {"files before and after a folder of a longer name",
       {{"dev", true}, {"dev.conf", false}},
       {{"de", false}, {"dev.a", false}, {"dev0", false}}},
      {"the top tree: ADOM folders and the server's file",
       {{".zuvedur-server", false}, {"root", true}, {"root.x", true}},
       {{"roo", true}, {"root-2", true}, {"root", true}, {"root_", true}}},
  };
  // A fleet's folder: its tree made and compressed in several pieces.
  Case fleet{"a folder of 4,000 files, every other one replaced", {}, {}};
  // 2,000 stems give 4,000 files, and the even ones replace their .conf, which makes 1,000
  // updates. Numbers from 10000 to 11999 have equal width, so counting up also yields the sorted
  // order the updates need.
  for (int i = 0; i < 2000; ++i) {
    const std::string stem = "FW-" + std::to_string(10000 + i);
    fleet.head.push_back({stem + ".conf", false});
    fleet.head.push_back({stem + ".xml", false});
    if (i % 2 == 0) fleet.updates.push_back({stem + ".conf", false});
  }
  cases.push_back(fleet);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TreeUpdate> updates;
    for (std::size_t i = 0; i < c.updates.size(); ++i) {
      // The seed wraps like the others: the update at index 155 gets 255, the one at 156 gets 0.
      updates.push_back(
          {c.updates[i].name, fakeId(static_cast<unsigned char>(100 + i)), c.updates[i].tree});
    }
    // The same entries as libgit2 makes them: HEAD's, then the updates put in.
    std::vector<Named> all = c.head;
    std::vector<git_oid> ids;
    for (std::size_t i = 0; i < c.head.size(); ++i) {
      // Has to match libgit2Tree(c.head, 1) below, which counts up from the same seed, or the
      // expected tree would differ from the one read.
      ids.push_back(fakeId(static_cast<unsigned char>(1 + i)));
    }
    for (const TreeUpdate& update : updates) {
      auto held = std::find_if(all.begin(), all.end(),
                               [&](const Named& n) { return n.name == update.name; });
      if (held != all.end()) {
        // An update of a held name changes the id only. The name keeps its place and its kind.
        ids[static_cast<std::size_t>(held - all.begin())] = update.id;
      } else {
        all.push_back({std::string(update.name), update.tree});
        ids.push_back(update.id);
      }
    }

    // Stays empty for a case without HEAD entries, so writeTree is also tried with a null head.
    std::optional<TreeEntries> head;
    if (!c.head.empty()) {
      auto read = TreeEntries::read(odb_, libgit2Tree(c.head, 1));
      ASSERT_TRUE(read.has_value()) << read.error().text;
      head = std::move(*read);
      for (const Named& entry : c.head) {
        auto found = head->find(entry.name);
        ASSERT_TRUE(found.has_value()) << entry.name;
        EXPECT_EQ(found->tree(), entry.tree) << entry.name;
      }
    }
    auto written = writeTree(odb_, head ? &*head : nullptr, updates);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    // Read back (libgit2 checks the id against the bytes) before libgit2
    // writes its own.
    git_odb_object* object = nullptr;
    // Once libgit2 has written its own tree of the same id, this read could succeed on that object
    // and hide one that writeTree never stored.
    ASSERT_EQ(git_odb_read(&object, odb_, &*written), 0);
    EXPECT_EQ(git_odb_object_type(object), GIT_OBJECT_TREE);
    git_odb_object_free(object);
    git_treebuilder* builder = nullptr;
    ASSERT_EQ(git_treebuilder_new(&builder, repo_, nullptr), 0);
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(git_treebuilder_insert(nullptr, builder, all[i].name.c_str(), &ids[i],
                                       all[i].tree ? GIT_FILEMODE_TREE : GIT_FILEMODE_BLOB),
                0);
    }
    git_oid expected{};
    ASSERT_EQ(git_treebuilder_write(&expected, builder), 0);
    git_treebuilder_free(builder);
    EXPECT_TRUE(git_oid_equal(&*written, &expected)) << oidText(*written);
  }
}

TEST_F(TreeObjectTest, OnlyTreesGitWouldWriteAreRead) {
  const std::string id(GIT_OID_RAWSZ, '\x11');
  auto entry = [&](const std::string& mode, const std::string& name) {
    // A tree entry is the octal mode, a space, the name, a NUL and the raw id. The NUL is added as
    // a string of length one because the literal "\0" would append nothing.
    return mode + " " + name + std::string(1, '\0') + id;
  };
  // The file comes first because the folder compares as "a/", and '.' sorts before '/'.
  auto good = TreeEntries::parse(entry("100644", "a.conf") + entry("40000", "a"));
  ASSERT_TRUE(good.has_value()) << good.error().text;
  EXPECT_EQ(good->size(), 2U);
  EXPECT_FALSE(good->find("a.conf")->tree());
  EXPECT_TRUE(good->find("a")->tree());
  EXPECT_FALSE(good->find("b").has_value());
  EXPECT_TRUE(TreeEntries::parse("").has_value());
  // The first entry is 29 bytes long, so cutting it at 20 leaves 11 of the id's 20 bytes. In the
  // last one the two entries named "a" are not neighbours, as "a-b" sorts between "a" and "a/", so
  // comparing adjacent names alone would accept it.
  const std::vector<std::string> bad = {
      entry("100644", "a").substr(0, 20),               // cut short
      entry("100644", ""),                              // no name
      entry("100644", "a/b"),                           // a path
      entry("1o0644", "a"),                             // not octal
      entry("40000", "a") + entry("100644", "a.conf"),  // out of order
      entry("100644", "a") + entry("100644", "a"),      // twice
      entry("100644", "a") + entry("40000", "a"),       // a file and a folder
      // the same, apart: in git's order, yet one name twice
      entry("100644", "a") + entry("100644", "a-b") + entry("40000", "a"),
  };
  for (const std::string& bytes : bad) {
    EXPECT_FALSE(TreeEntries::parse(bytes).has_value()) << bytes;
  }
}

TEST_F(TreeObjectTest, AFileNeverReplacesAFolder) {
  auto head = TreeEntries::read(odb_, libgit2Tree({{"a.conf", true}}, 1));
  ASSERT_TRUE(head.has_value());
  // Has the name of the folder in HEAD but is marked as a file. Taking it would drop everything
  // below that folder, so writeTree returns an error that names the entry.
  const std::vector<TreeUpdate> updates = {{"a.conf", fakeId(9), false}};
  auto written = writeTree(odb_, &*head, updates);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().text.find("a.conf"), std::string::npos) << written.error().text;
}

}  // namespace
}  // namespace orvcli::gitparts
