#include "orvanelib/transport/liblog.hpp"

namespace orvlib {

namespace {

// Until the front end hands its logger over, the library logs through one of
// its own at the root level.
util::Logger& fallbackLogger() {
  static util::Logger logger("orvlib");
  return logger;
}

util::Logger* current = nullptr;

}  // namespace

void setLogger(util::Logger& logger) { current = &logger; }

util::Logger& log() { return current ? *current : fallbackLogger(); }

}  // namespace orvlib
