#include "util/block_stage.hpp"

#include "util/interrupt.hpp"

namespace util {

BlockStage::~BlockStage() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

BlockStage::Ticket BlockStage::hand(std::string block, Work work) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiting_.size() < depth_; });
  waiting_.emplace_back(std::move(block), std::move(work));
  const Ticket ticket = ++handed_;
  // Started with the first block: a run whose configurations all end within
  // their first block has no thread. The stop signals stay with the threads
  // that watch for them.
  if (!thread_.joinable()) {
    const StopSignalsBlocked blocked;
    thread_ = std::thread([this] { run(); });
  }
  lock.unlock();
  changed_.notify_all();
  return ticket;
}

std::string BlockStage::spare() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  std::string block = std::move(spares_.back());
  spares_.pop_back();
  return block;
}

void BlockStage::wait(Ticket ticket) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_ >= ticket; });
}

void BlockStage::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return !waiting_.empty() || stop_; });
    if (waiting_.empty()) return;  // stopped with nothing left to do
    auto [block, work] = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    changed_.notify_all();  // room for the next block
    work(block);
    block.clear();
    lock.lock();
    if (spares_.size() <= depth_) spares_.push_back(std::move(block));
    ++done_;
    changed_.notify_all();
  }
}

}  // namespace util
