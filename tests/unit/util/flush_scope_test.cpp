#include "util/flush_scope.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
const std::thread::id testThread = std::this_thread::get_id();

// A tree standing for /proc and /sys: the mount table's line for device
// 254:0, the block device's link, and what the kernel shows of an ext4's
// journal (its sysfs attribute, or the older /proc/fs/jbd2 entry).
struct Machine {
  std::string type;
  std::optional<std::string> journalTask;  // /sys/fs/ext4/vda/journal_task
  std::optional<std::string> jbd2Entry;    // under /proc/fs/jbd2
  bool blockLink = true;
  bool covered = false;
};

class FlushScopeTest : public ::testing::TestWithParam<Machine> {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("zuvedur-flush-scope-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "proc/self");
    fs::create_directories(root / "proc/fs/jbd2");
    fs::create_directories(root / "sys/dev/block");
    fs::create_directories(root / "sys/fs/ext4/vda");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_P(FlushScopeTest, OneFlushCoversAllOnlyWithAnOrderedJournal) {
  const Machine& machine = GetParam();
  std::ofstream(root / "proc/self/mountinfo")
      << "26 32 0:24 / /proc rw,relatime - proc proc rw\n"
      << "31 32 254:1 / /boot rw - ext4 /dev/vda1 rw\n"
      << "32 2 254:0 / / rw,relatime - " << machine.type << " /dev/vda rw,discard\n";
  if (machine.blockLink) {
    fs::create_symlink("../../devices/pci0000:00/0000:00:05.0/virtio2/block/vda",
                       root / "sys/dev/block/254:0");
  }
  if (machine.journalTask) {
    std::ofstream(root / "sys/fs/ext4/vda/journal_task") << *machine.journalTask << "\n";
  }
  if (machine.jbd2Entry) fs::create_directories(root / "proc/fs/jbd2" / *machine.jbd2Entry);
  EXPECT_EQ(util::oneFlushCoversAll(makedev(254, 0), root.string()), machine.covered);
  // A device the mount table does not list is not judged covered.
  EXPECT_FALSE(util::oneFlushCoversAll(makedev(254, 7), root.string()));
}

INSTANTIATE_TEST_SUITE_P(
    Machines, FlushScopeTest,
    ::testing::Values(Machine{"ext4", "412", std::nullopt, true, true},
                      Machine{"ext4", "<none>", std::nullopt, true, false},
                      // Older kernels: no attribute, the journal's /proc entry.
                      Machine{"ext4", std::nullopt, "vda-8", true, true},
                      Machine{"ext4", std::nullopt, "vdb-8", true, false},
                      Machine{"ext4", std::nullopt, std::nullopt, true, false},
                      Machine{"ext4", "412", std::nullopt, false, false},
                      Machine{"xfs", std::nullopt, std::nullopt, false, true},
                      Machine{"btrfs", std::nullopt, std::nullopt, true, false},
                      Machine{"tmpfs", std::nullopt, std::nullopt, true, false}));

// The running system is read without failing, whatever it holds.
TEST(FlushScope, ReadsTheRunningSystem) {
  struct stat info {};
  ASSERT_EQ(::stat(fs::temp_directory_path().c_str(), &info), 0);
  (void)util::oneFlushCoversAll(info.st_dev);
  EXPECT_FALSE(util::oneFlushCoversAll(makedev(4095, 4095)));
}

// Every file is flushed once, a few at once when there are many (one at a
// time on the caller's thread when there are few), the helpers with the
// stop signals blocked.
TEST(FlushScope, FlushesEachFileOnceAFewAtOnce) {
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{300}}) {
    SCOPED_TRACE(count);
    std::vector<int> flushed(count, 0);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    bool blocked = true;
    util::flushAtOnce(count, [&](std::size_t i) {
      ++flushed[i];
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      if (std::this_thread::get_id() == testThread) return;
      sigset_t mask;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      blocked = blocked && ::sigismember(&mask, SIGINT) == 1 &&
                ::sigismember(&mask, SIGTERM) == 1 && ::sigismember(&mask, SIGHUP) == 1;
    });
    EXPECT_EQ(flushed, std::vector<int>(count, 1));
    EXPECT_LE(threads.size(), count < 16 ? 1u : 16u);
    EXPECT_TRUE(blocked);
  }
}

// Whether the running thread took part in a flush already: a thread's id
// may be that of one that ended, its own storage is always new.
thread_local bool tookPart = false;

// A thread that flushes batch after batch keeps its few helpers: the later
// batches are flushed by the threads of the first, not by new ones.
TEST(FlushScope, KeepsItsHelpersFromOneBatchToTheNext) {
  std::thread flusher([] {
    std::atomic<int> threads{0};
    for (int batch = 0; batch < 3; ++batch) {
      util::flushAtOnce(300, [&](std::size_t) {
        if (!std::exchange(tookPart, true)) ++threads;
        // What a flush waits for the disk, so that the helpers take part.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      });
    }
    EXPECT_LE(threads.load(), 16);
    EXPECT_GT(threads.load(), 1);
  });
  flusher.join();
}

}  // namespace
