// Routes the library logger to memory at TRACE for the lifetime of the
// object, then restores the previous logger.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/transport/liblog.hpp"
#include "util/log.hpp"

class CapturedLog {
 public:
  CapturedLog() : previous_(orvlib::log()), logger_("zuvedur") {
    logger_.setLevel(util::Level::Trace);
    logger_.setWriter([this](std::string_view line) {
      text.append(line);
      text += '\n';
    });
    orvlib::setLogger(logger_);
  }
  ~CapturedLog() { orvlib::setLogger(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The messages without their line header.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      rest.remove_prefix(newline + 1);
      const auto end = line.find("] ");
      out.emplace_back(end == std::string_view::npos ? line : line.substr(end + 2));
    }
    return out;
  }

  std::string text;  // every line as written, each ended by a newline

 private:
  util::Logger& previous_;
  util::Logger logger_;
};
