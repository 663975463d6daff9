/*
 * Compares the digests StatLookup gives for a list of names with those statDigestOf gives for each
 * name by itself. The test fills a temporary folder, takes the single digests as the reference,
 * then asks one lookup object for prefixes of the same list, for several numbers of helpers. Names
 * are relative to an open folder descriptor, which has to stay open until the last call.
 */
#include "orvanelib/archive/stat_lookup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "orvanelib/archive/backup_index.hpp"

namespace {

namespace fs = std::filesystem;
using orvcli::StatLookup;

// Each file's digest is the one looked at alone (0 for a missing file), in
// the order asked, with or without helpers, call after call.
TEST(StatLookup, DigestsAreThoseOfEachFileInOrder) {
  const fs::path dir =
      fs::temp_directory_path() / ("stat_lookup_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back("file-" + std::to_string(i));
    // Names 3, 10, 17 and so on get no file. The others are i bytes long, so their sizes differ.
    if (i % 7 == 3) continue;  // missing
    std::ofstream(dir / names.back()) << std::string(static_cast<std::size_t>(i), 'x');
  }
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::vector<std::uint64_t> alone;
  for (const std::string& name : names) alone.push_back(orvcli::statDigestOf(name, folder));
  for (unsigned helpers : {0u, 1u, 3u}) {
    StatLookup lookup(helpers);
    // The count falls and rises again on one object, so results left over from a longer call would
    // show.
    for (std::size_t count : {0u, 1u, 9u, 300u, 17u, 300u}) {
      const std::vector<std::string> asked(names.begin(), names.begin() + count);
      const std::vector<std::uint64_t> seen = lookup.digests(folder, asked);
      EXPECT_EQ(seen, std::vector<std::uint64_t>(alone.begin(), alone.begin() + count))
          << helpers << " helpers, " << count << " files";
    }
  }
  ::close(folder);
  fs::remove_all(dir);
}

}  // namespace
