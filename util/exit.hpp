// The one way to end the process from inside the program. ExitRequest is thrown
// and caught only in main (and by tests), so that output is flushed and the
// status can be observed.
#pragma once

namespace util {

struct ExitRequest {
  int status;
};

[[noreturn]] inline void exitProcess(int status) { throw ExitRequest{status}; }

}  // namespace util
