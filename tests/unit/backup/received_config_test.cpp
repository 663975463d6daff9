#include "orvanelib/backup/received_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/codec.hpp"
#include "util/block_stage.hpp"
#include "util/file.hpp"

namespace {

namespace fs = std::filesystem;

class ReceivedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zuvedur-received-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

std::string bytesOf(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return bytes;
}

void feed(orvlib::ReceivedConfig& config, const std::string& text, std::size_t piece) {
  for (std::size_t at = 0; at < text.size(); at += piece) config.append(text.substr(at, piece));
}

// What a configuration gives once received, hashed and written here or on
// a stage beside the receiving thread: the same size, digest and content,
// the same file once committed, and no file left when it goes. Several
// configurations share one stage, their texts arriving interleaved.
TEST_F(ReceivedConfigTest, AStageGivesWhatTheReceivingThreadWould) {
  const std::size_t block = 64 * 1024;
  const std::vector<std::size_t> sizes{0, 3, block - 1, block, block + 1, 3 * block + 5, 500000};
  for (const std::size_t piece : {std::size_t{16384}, std::size_t{999}, std::size_t{1} << 20}) {
    for (const bool plain : {false, true}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << (plain ? " plain" : " Base64"));
      auto stage = std::make_shared<util::BlockStage>();
      std::vector<std::string> texts;
      std::vector<std::string> bytes;
      std::vector<std::unique_ptr<orvlib::ReceivedConfig>> staged;
      std::vector<std::unique_ptr<orvlib::ReceivedConfig>> direct;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        bytes.push_back(bytesOf(sizes[i], static_cast<int>(i)));
        if (plain) bytes.back().insert(0, "#");
        texts.push_back(plain ? bytes.back() : testing_support::base64Encode(bytes.back()));
        staged.push_back(std::make_unique<orvlib::ReceivedConfig>(dir.string(), stage));
        direct.push_back(std::make_unique<orvlib::ReceivedConfig>(dir.string()));
        staged.back()->restart();
        direct.back()->restart();
      }
      // Interleaved, as the answers of one reply are not (the stage must not care).
      for (std::size_t at = 0;; at += piece) {
        bool more = false;
        for (std::size_t i = 0; i < texts.size(); ++i) {
          if (at >= texts[i].size()) continue;
          more = true;
          staged[i]->append(texts[i].substr(at, piece));
          direct[i]->append(texts[i].substr(at, piece));
        }
        if (!more) break;
      }
      util::DurableBatch batch;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        staged[i]->end();
        direct[i]->end();
        EXPECT_EQ(staged[i]->size(), bytes[i].size());
        EXPECT_EQ(staged[i]->damage(), direct[i]->damage());
        EXPECT_EQ(staged[i]->sha1().value(), testing_support::sha1Hex(bytes[i]).value());
        EXPECT_EQ(direct[i]->sha1().value(), staged[i]->sha1().value());
        EXPECT_EQ(staged[i]->content().value(), bytes[i]);
        ASSERT_TRUE(staged[i]->stageInto(batch, "c" + std::to_string(i), 0640, false).has_value());
      }
      for (const auto& result : batch.commit()) EXPECT_TRUE(result.has_value());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(util::readFile((dir / ("c" + std::to_string(i))).string()).value(), bytes[i]);
      }
      staged.clear();
      direct.clear();
      for (std::size_t i = 0; i < texts.size(); ++i) fs::remove(dir / ("c" + std::to_string(i)));
      EXPECT_TRUE(fs::is_empty(dir));
    }
  }
}

// A text begun again (a repeated member) while the blocks of the first are
// still being written: only the second is kept, its own digest, and the
// first's file is gone.
TEST_F(ReceivedConfigTest, ATextBegunAgainOnAStageKeepsOnlyTheSecond) {
  auto stage = std::make_shared<util::BlockStage>(1);
  orvlib::ReceivedConfig config(dir.string(), stage);
  const std::string first = bytesOf(400000, 1);
  const std::string second = bytesOf(200000, 2);
  config.restart();
  feed(config, testing_support::base64Encode(first), 16384);
  config.restart();
  feed(config, testing_support::base64Encode(second), 16384);
  config.end();
  EXPECT_EQ(config.size(), second.size());
  EXPECT_EQ(config.sha1().value(), testing_support::sha1Hex(second).value());
  EXPECT_EQ(config.content().value(), second);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
}

// A file that cannot be made fails the save with the system's cause, as
// without a stage; the size and digest stay the configuration's.
TEST_F(ReceivedConfigTest, AFileThatCannotBeMadeFailsTheSaveAsWithoutAStage) {
  const std::string bytes = bytesOf(300000, 3);
  const std::string missing = (dir / "gone").string();
  for (const bool withStage : {false, true}) {
    SCOPED_TRACE(withStage);
    orvlib::ReceivedConfig config(missing,
                                  withStage ? std::make_shared<util::BlockStage>() : nullptr);
    config.restart();
    feed(config, testing_support::base64Encode(bytes), 16384);
    config.end();
    EXPECT_EQ(config.size(), bytes.size());
    EXPECT_EQ(config.sha1().value(), testing_support::sha1Hex(bytes).value());
    util::DurableBatch batch;
    auto staged = config.stageInto(batch, "c", 0644, false);
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().text, "No such file or directory");
  }
}

}  // namespace
