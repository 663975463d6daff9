#include "orv-cli/backup/batch_settler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orv-cli/backup/backup_batch.hpp"
#include "orvanelib/backup/backup.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using orvlib::AdomDeviceTuple;

constexpr std::size_t kBatches = 5;
constexpr std::size_t kPerBatch = 2;

// The messages a run logs, each "Saved ..." line checked when it is
// written: the file it names is in the folder then, under its name.
class Recorder {
 public:
  explicit Recorder(fs::path folder) : previous_(orvlib::log()), folder_(std::move(folder)) {
    logger_.setLevel(util::Level::Info);
    logger_.setWriter([this](std::string_view line) {
      std::string message(line.substr(line.find("] ") + 2));
      if (message.starts_with("Saved ")) {
        const std::string name = message.substr(message.rfind(": ") + 2);
        EXPECT_TRUE(fs::exists(folder_ / name)) << "reported before it was on disk: " << message;
      }
      messages.push_back(std::move(message));
    });
    orvlib::setLogger(logger_);
  }
  ~Recorder() { orvlib::setLogger(previous_); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::vector<std::string> messages;

 private:
  util::Logger& previous_;
  util::Logger logger_{"zuvedur"};
  fs::path folder_;
};

class BatchSettlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zuvedur-settler-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A run into `folder`, its devices, and each batch's answers: in batch 2
  // the second device's answer is refused, in batch 3 the first device's
  // configuration is empty (not saved).
  struct Run {
    orvcli::BackupRun run;
    std::vector<AdomDeviceTuple> devices;
    std::vector<std::vector<orvlib::ProxyAnswer>> answers;
  };
  Run makeRun(const fs::path& folder) {
    fs::create_directories(folder);
    Run out;
    out.run.folder = folder.string();
    out.run.clock = [] { return std::time_t{1767225600}; };
    for (std::size_t b = 0; b < kBatches; ++b) {
      out.answers.emplace_back();
      for (std::size_t i = 0; i < kPerBatch; ++i) {
        AdomDeviceTuple device;
        device.Adom = "root";
        device.Devicename = "FW-" + std::to_string(b) + std::to_string(i);
        device.ConnStatus = "up";
        device.Meta.Device = device.Devicename;
        auto config = std::make_shared<orvlib::ReceivedConfig>(folder.string());
        const bool empty = b == 3 && i == 0;
        config->restart();
        if (!empty) config->append("#config of " + device.Devicename + "\n");
        orvlib::ProxyAnswer answer{config, {}, device.Devicename};
        if (b == 2 && i == 1) answer.Status = {-1, "no such device"};
        out.answers.back().push_back(std::move(answer));
        out.devices.push_back(std::move(device));
      }
    }
    return out;
  }
  std::span<AdomDeviceTuple> batch(Run& run, std::size_t b) {
    return std::span(run.devices).subspan(b * kPerBatch, kPerBatch);
  }
  static std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename());
    return out;
  }

  fs::path dir;
};

std::vector<std::string> recordNames(const orvcli::BackupTally& tally) {
  std::vector<std::string> out;
  for (const auto& record : tally.devices) out.push_back(record.name);
  return out;
}

// Batches settled while earlier ones flush log, record and save exactly what
// one batch at a time does, each device only once its files are on disk;
// whether every batch waits for the one before (no room) or gathers.
TEST_F(BatchSettlerTest, SettlesAsOneBatchAtATimeWouldOnlyOnceOnDisk) {
  Run one = makeRun(dir / "one");
  std::vector<std::string> expected;
  orvcli::BackupTally oneTally;
  {
    Recorder log(dir / "one");
    for (std::size_t b = 0; b < kBatches; ++b) {
      orvlib::log().info("batch %d requested", b);
      oneTally += orvcli::settleSlice(batch(one, b), std::move(one.answers[b]), one.run);
    }
    expected = log.messages;
  }
  ASSERT_EQ(oneTally.saved, kBatches * kPerBatch - 2);
  for (const char* line :
       {"batch 2 requested", "Backup of FW-21 failed: no such device",
        "Device FW-21 (root) config file not retrieved",
        "Device FW-30 (root): configuration not saved: it is empty after decoding",
        "Saved metadata for device FW-41: root-FW-41-"}) {
    EXPECT_TRUE(std::ranges::any_of(expected, [&](const auto& m) { return m.starts_with(line); }))
        << line;
  }
  const struct {
    const char* name;
    orvcli::SettleLimits limits;
  } cases[] = {{"NoRoom", {1, 1}}, {"Gathers", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    Run run = makeRun(folder);
    Recorder log(folder);
    orvcli::BackupTally tally;
    {
      orvcli::BatchSettler settler(run.run, c.limits);
      for (std::size_t b = 0; b < kBatches; ++b) {
        std::vector<std::string> lines;
        {
          util::DeferredLines deferred;
          orvlib::log().info("batch %d requested", b);
          lines = deferred.take();
        }
        tally += settler.add(batch(run, b), std::move(run.answers[b]), std::move(lines));
      }
      tally += settler.finish();
    }
    EXPECT_EQ(log.messages, expected);
    EXPECT_EQ(recordNames(tally), recordNames(oneTally));
    EXPECT_EQ(tally.saved, oneTally.saved);
    EXPECT_EQ(tally.failed, oneTally.failed);
    EXPECT_EQ(names(folder), names(dir / "one"));
  }
}

// A run that ends without settling what it gathered (an exception on the
// way) leaves whole pairs or none: no temporary file, no metadata without
// its configuration.
TEST_F(BatchSettlerTest, EndedUnsettledLeavesWholePairsOrNone) {
  Run run = makeRun(dir);
  {
    orvcli::BatchSettler settler(run.run);
    for (std::size_t b = 0; b < kBatches; ++b) {
      (void)settler.add(batch(run, b), std::move(run.answers[b]), {});
    }
  }
  const auto left = names(dir);
  for (const auto& name : left) {
    EXPECT_FALSE(name.starts_with(".tmp-")) << name;
    if (name.ends_with(".xml")) {
      EXPECT_TRUE(left.contains(name.substr(0, name.size() - 4) + ".conf")) << name;
    }
  }
}

}  // namespace
