// A thread of its own that takes blocks of bytes in order and does the work
// each one is handed with (a configuration's digest and its file's writes),
// so that the thread receiving the next blocks does not wait for it. At most
// a few blocks wait at a time: past them, the one handing over waits, so
// memory stays bounded whatever the pace of either side. A block's room is
// kept for the next one handed over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace util {

class BlockStage {
 public:
  using Work = std::move_only_function<void(std::string& block)>;
  // Its number in the order handed over (from 1); 0 names none.
  using Ticket = std::uint64_t;

  explicit BlockStage(std::size_t depth = 3) : depth_(depth == 0 ? 1 : depth) {}
  // Does the work still waiting, then ends the thread.
  ~BlockStage();
  BlockStage(const BlockStage&) = delete;
  BlockStage& operator=(const BlockStage&) = delete;

  // `work(block)` runs on the stage's thread after the work of every block
  // handed over before. Waits while `depth` blocks wait.
  Ticket hand(std::string block, Work work);
  // An empty block with the room of one whose work is done (none: no room).
  std::string spare();
  // Returns once the work of the block numbered `ticket` (and of every one
  // before it) is done; at once for 0.
  void wait(Ticket ticket) const;

 private:
  void run();

  const std::size_t depth_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::pair<std::string, Work>> waiting_;
  std::vector<std::string> spares_;
  Ticket handed_ = 0;
  Ticket done_ = 0;
  bool stop_ = false;
  std::thread thread_;  // started with the first block
};

}  // namespace util
