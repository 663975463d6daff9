#include "orvanelib/archive/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using orvcli::WorkPool;

// Every job runs exactly once per run, whatever the number of helpers and
// jobs (fewer than a share, many shares, runs one after another).
TEST(WorkPool, EveryJobRunsOnceInEachRun) {
  for (unsigned helpers : {0u, 1u, 3u}) {
    WorkPool pool(helpers);
    for (std::size_t count : {0u, 1u, 15u, 17u, 1000u, 5u, 4096u}) {
      std::vector<std::atomic<int>> runs(count);
      pool.run(count, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(runs[i].load(), 1) << helpers << " helpers, job " << i << " of " << count;
      }
    }
  }
}

// The helpers share the work: each job waits until a second thread has
// taken one, which a run on the calling thread alone would never see.
TEST(WorkPool, HelpersTakePartOfTheWork) {
  WorkPool pool(1);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  pool.run(4096, [&](std::size_t) {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    for (int spin = 0; spin < 100'000; ++spin) {  // bounded: the test fails instead
      {
        std::lock_guard lock(mutex);
        if (threads.size() >= 2) return;
      }
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(threads.size(), 2u);
}

}  // namespace
