// Process entry: the only place that ends the process (a second stop signal
// apart, see util/interrupt.hpp). Every ending of the run comes back here as
// a status, so the output streams are flushed first.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "orv-cli/frontend.hpp"
#include "util/output_buffer.hpp"

namespace {

// A backup run allocates and frees buffers of the size of each batch's answer
// (the body, the configurations). By default the allocator hands such large
// blocks back to the kernel at once, so each batch pays again for fresh
// zeroed pages; keeping them lets the next batch reuse the same memory, and
// the peak stays that of one batch.
void tuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();
  // A reader that went away makes writes fail with EPIPE instead of ending
  // the process, so that the run can still log out.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  // Like the C library's stdout: line by line on a terminal, in blocks otherwise.
  util::DescriptorOutput standardOutput(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
  std::ostream out(&standardOutput);
  int status = 0;
  try {
    status = orvcli::runMain(args, out, std::cerr);
  } catch (const std::exception& e) {
    // A fault of the program itself: end with a failure status and a reason
    // rather than an abort.
    std::cerr << "zuvedur: internal error: " << e.what() << '\n';
    status = 1;
  }
  out.flush();
  std::cerr.flush();
  return status;
}
