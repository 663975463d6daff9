// Reads of a run made on up to N connections of the session at once and
// handed back in order, so that a command's output, log and files are those
// of one read at a time: getConfigs' batches, listDevices' and -collect's
// ADOMs with -parallel N.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvanelib/transport/client.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/log.hpp"

namespace orvcli {

// How many lanes read, and how many items may be read and not yet taken
// (at least one per lane): getConfigs keeps one batch per lane, the
// listings read up to two ADOMs per lane ahead of the caller.
struct LaneShape {
  std::size_t lanes = 1;
  std::size_t window = 1;
};

// Item k of `count` is read by `read(client, k, cancel)`. With one lane every
// read runs on the caller's thread and connection when its result is taken.
// With more, each lane is a thread with a connection of its own (the first
// one borrows the run's, which the caller leaves alone meanwhile), reused for
// its next item; a lane starts item k only once fewer than `window` items
// before it are untaken. A read only transfers, decodes and writes temporary
// files: the lines it logs are held and written when its result is taken, on
// the caller's thread. Destroying the reads raises `cancel` (a transfer in
// flight may stop on it), stops the lanes after their current item and
// waits for them, so a request is never started for an item nobody takes.
template <class R>
class OrderedReads {
 public:
  using Read = std::function<R(orvlib::OrvaneClient&, std::size_t, const std::atomic<bool>&)>;

  OrderedReads(orvlib::OrvaneClient& client, std::size_t count, LaneShape shape, Read read)
      : client_(client), count_(count), read_(std::move(read)) {
    const std::size_t lanes = std::min(std::max<std::size_t>(shape.lanes, 1), count);
    if (lanes <= 1) return;
    window_ = std::max(shape.window, lanes);
    slots_.resize(count);
    lanes_.resize(lanes);
    for (std::size_t i = 0; i < lanes; ++i) {
      lanes_[i].client = client;
      if (i > 0) {
        lanes_[i].ownHttp = orvlib::newHttpClient();
        lanes_[i].client.Config.HTTPCon = lanes_[i].ownHttp.get();
      }
    }
    for (Lane& lane : lanes_) lane.thread = std::thread([this, &lane] { run(lane.client); });
  }

  ~OrderedReads() {
    cancel_.store(true);
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (Lane& lane : lanes_) {
      if (lane.thread.joinable()) lane.thread.join();
    }
  }
  OrderedReads(const OrderedReads&) = delete;
  OrderedReads& operator=(const OrderedReads&) = delete;

  // The result of item k, taken once each, in order (k = 0, 1, ...), after
  // the lines its read logged.
  R take(std::size_t k) {
    if (lanes_.empty()) return read_(client_, k, cancel_);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slots_[k].done; });
    Slot slot = std::move(slots_[k]);
    slots_[k] = Slot{};
    taken_ = k + 1;
    lock.unlock();
    changed_.notify_all();
    orvlib::log().replay(slot.lines);
    if (slot.failure) std::rethrow_exception(slot.failure);
    return std::move(*slot.result);
  }

 private:
  struct Lane {
    std::unique_ptr<orvlib::HttpClient> ownHttp;  // null for the run's own connection
    orvlib::OrvaneClient client;
    std::thread thread;
  };
  struct Slot {
    bool done = false;
    std::optional<R> result;
    std::exception_ptr failure;
    std::vector<std::string> lines;
  };

  void run(orvlib::OrvaneClient& client) {
    while (true) {
      std::size_t k = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || next_ >= count_ || next_ < taken_ + window_; });
        if (stop_ || next_ >= count_) return;
        k = next_++;
      }
      Slot slot;
      {
        util::DeferredLines deferred;
        try {
          slot.result.emplace(read_(client, k, cancel_));
        } catch (...) {
          slot.failure = std::current_exception();
        }
        slot.lines = deferred.take();
      }
      slot.done = true;
      {
        std::lock_guard lock(mutex_);
        slots_[k] = std::move(slot);
      }
      changed_.notify_all();
    }
  }

  orvlib::OrvaneClient& client_;
  std::size_t count_;
  Read read_;
  std::size_t window_ = 0;
  std::vector<Lane> lanes_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> cancel_{false};
  std::size_t next_ = 0;   // the next item a lane takes
  std::size_t taken_ = 0;  // items the caller has taken
  bool stop_ = false;
};

}  // namespace orvcli
