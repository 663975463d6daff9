// The logger that the client library writes to. The front end hands its own
// logger over with setLogger so that every message obeys one level.
#pragma once

#include "util/log.hpp"

namespace orvlib {

void setLogger(util::Logger& logger);
util::Logger& log();

}  // namespace orvlib
