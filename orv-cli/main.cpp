// Process entry: the only place where util::ExitRequest is caught, so that
// every ending of the run flushes the output streams and yields its status.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "orv-cli/frontend.hpp"
#include "util/exit.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  try {
    status = orvcli::runMain(args, std::cout, std::cerr);
  } catch (const util::ExitRequest& exit) {
    status = exit.status;
  } catch (const std::exception& e) {
    // A fault of the program itself: end with a failure status and a reason
    // rather than an abort.
    std::cerr << "zuvedur: internal error: " << e.what() << '\n';
    status = 1;
  }
  std::cout.flush();
  std::cerr.flush();
  return status;
}
