// The stat data of many files of one folder at once, looked at by a few
// helper threads and the caller together: one system call per file, mostly
// time in the kernel, that other cores can share.
//
// The caller never waits for a helper: a file a helper has taken but not
// finished (its thread put aside on a busy machine) is looked at by the
// caller again, and the helper's late answer is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvcli {

class StatLookup {
 public:
  // Starts `helpers` threads (none: the caller looks at every file).
  explicit StatLookup(unsigned helpers);
  ~StatLookup();
  StatLookup(const StatLookup&) = delete;
  StatLookup& operator=(const StatLookup&) = delete;

  // statDigestOf(names[i], folder) for each name, in order. One call at a
  // time; `folder` stays open until this object is gone.
  std::vector<std::uint64_t> digests(int folder, std::vector<std::string> names);

  // Helpers worth starting here: one per further core this process may run
  // on, at most three.
  static unsigned helpersForThisMachine();

 private:
  struct Task;
  void helperLoop();

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::shared_ptr<Task> current_;  // what helpers join, under mutex_
};

}  // namespace orvcli
