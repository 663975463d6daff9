// The request log: one JSON line per request received, flushed at once so
// that a test reading the file after the client returned sees every request.
#pragma once

#include <boost/json.hpp>
#include <cstdio>
#include <mutex>
#include <string>

namespace sim {

class RequestLog {
 public:
  RequestLog() = default;
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;
  ~RequestLog() {
    if (file_ != nullptr) std::fclose(file_);
  }

  bool open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
  }
  // False when the log is off: callers then need not build the line.
  bool on() const { return file_ != nullptr; }

  void write(const boost::json::object& line) {
    if (file_ == nullptr) return;
    std::string text = boost::json::serialize(line);
    text += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
  std::mutex mutex_;
};

}  // namespace sim
