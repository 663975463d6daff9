// orvane-sim --fleet FILE.json --cert C --key K [--port N] [--requests-log FILE]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server.hpp"

namespace {

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --fleet FILE.json --cert CERT.pem --key KEY.pem [--port N] "
               "[--requests-log FILE]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sim::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Removes one dash only, so the names compared below keep a single one: "--port" and "-port"
    // both become "-port".
    if (arg.starts_with("--")) arg.remove_prefix(1);  // accept -x and --x alike
    std::string value;
    // "--port=8443" carries its value after the first equals sign; otherwise the next argument is
    // consumed as the value.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage(argv[0]);
    }
    if (arg == "-fleet") {
      options.fleetFile = value;
    } else if (arg == "-cert") {
      options.certFile = value;
    } else if (arg == "-key") {
      options.keyFile = value;
    } else if (arg == "-requests-log") {
      options.requestsLog = value;
    } else if (arg == "-port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "80x" is caught by *end. An empty
      // value leaves end on the terminator and needs its own test. Port 0 is accepted.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage(argv[0]);
      options.port = static_cast<int>(port);
    } else {
      return usage(argv[0]);
    }
  }
  // An explicitly empty value, as in "--key=", counts as missing too.
  if (options.fleetFile.empty() || options.certFile.empty() || options.keyFile.empty()) {
    return usage(argv[0]);
  }
  return sim::runServer(options);
}
