#include "util/block_stage.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

// Blocks are worked on in the order handed over, on a thread of their own,
// each done when its ticket is waited for; a finished block's room comes
// back as a spare.
TEST(BlockStageTest, WorksInOrderAndWaitsByTicket) {
  util::BlockStage stage(2);
  std::string seen;  // written on the stage's thread only
  std::thread::id worker;
  std::vector<util::BlockStage::Ticket> tickets;
  for (int i = 0; i < 200; ++i) {
    std::string block = stage.spare();
    block.assign(static_cast<std::size_t>(1 + i % 7), static_cast<char>('a' + i % 26));
    tickets.push_back(stage.hand(std::move(block), [&](std::string& bytes) {
      seen += bytes;
      worker = std::this_thread::get_id();
    }));
  }
  for (std::size_t i = 1; i < tickets.size(); ++i) ASSERT_EQ(tickets[i], tickets[i - 1] + 1);
  stage.wait(tickets.back());
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    expected.append(static_cast<std::size_t>(1 + i % 7), static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(seen, expected);
  EXPECT_NE(worker, std::this_thread::get_id());
  stage.wait(0);
  const std::string spare = stage.spare();
  EXPECT_TRUE(spare.empty());
  EXPECT_GT(spare.capacity(), 0u);
}

// Ending a stage does the work still waiting; its thread leaves the stop
// signals to the threads that watch for them.
TEST(BlockStageTest, EndsAfterTheWorkWaitingWithStopSignalsBlocked) {
  int done = 0;
  bool blocked = true;
  {
    util::BlockStage stage(3);
    for (int i = 0; i < 50; ++i) {
      stage.hand(std::string(1000, 'x'), [&](std::string& bytes) {
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
          blocked = blocked && ::sigismember(&mask, signal) == 1;
        }
        done += bytes.size() == 1000 ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(done, 50);
  EXPECT_TRUE(blocked);
  // This thread's own mask is as it was.
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(::sigismember(&mask, SIGINT), 0);
}

}  // namespace
