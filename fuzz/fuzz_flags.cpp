// The command line: an argument vector (the input split at NUL bytes) parsed
// by the option parser as the tool does, the global options first and the
// command's options from what is left, plus the number and boolean syntax.
#include <sstream>
#include <vector>

#include "fuzz/support.hpp"
#include "util/exit.hpp"
#include "util/flagset.hpp"

namespace {

void parseGlobal(std::span<const std::string> args, std::ostream& out,
                 std::vector<std::string>& rest) {
  util::FlagSet set("zuvedur", util::ErrorHandling::ContinueOnError, out);
  set.Bool("version", false, "Show version and exit");
  set.String("loglevel", "info", "Log level");
  set.String("host", "", "Set host");
  set.Uint("port", 443, "Set port");
  set.String("password", "", "Set password");
  if (set.Parse(args)) rest = set.Args();
}

void parseCommand(std::span<const std::string> args, std::ostream& out) {
  util::FlagSet set("getConfigs", util::ErrorHandling::ExitOnError, out, 2);
  set.String("device", "", "Device name");
  set.Int("size", 10, "Number of devices at a time");
  set.Bool("only-master", false, "Masters only");
  try {
    (void)set.Parse(args);
  } catch (const util::ExitRequest&) {
    // Help and rejected options end the run through the one exit seam.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::deque<std::string> pieces = fuzzing::splitAnswers(fuzzing::asText(data, size), 64);
  const std::vector<std::string> args(pieces.begin(), pieces.end());
  std::ostringstream out;
  std::vector<std::string> rest;
  parseGlobal(args, out, rest);
  if (!rest.empty()) parseCommand(std::span(rest).subspan(1), out);
  for (const std::string& arg : args) {
    (void)util::parseGoInt(arg);
    (void)util::parseGoUint(arg);
    (void)util::parseGoBool(arg);
  }
  return 0;
}
