// The command line: an argument vector (the input split at NUL bytes) parsed
// by the option parser as the tool does, the global options first and the
// command's options from what is left, plus the number and boolean syntax.
#include <sstream>
#include <vector>

#include "fuzz/support.hpp"
#include "util/flagset.hpp"

namespace {

void parseGlobal(std::span<const std::string> args, std::ostream& out,
                 std::vector<std::string>& rest) {
  util::FlagSet set("zuvedur", out);
  set.boolFlag("version", false, "Show version and exit");
  set.stringFlag("loglevel", "info", "Log level");
  set.stringFlag("host", "", "Set host");
  set.uintFlag("port", 443, "Set port");
  set.stringFlag("password", "", "Set password");
  if (set.parse(args)) rest = set.args();
}

void parseCommand(std::span<const std::string> args, std::ostream& out) {
  util::FlagSet set("getConfigs", out, 2);
  set.stringFlag("device", "", "Device name");
  set.intFlag("size", 10, "Number of devices at a time");
  set.boolFlag("only-master", false, "Masters only");
  // Help and rejected options give the status the run would end with.
  if (auto parsed = set.parse(args); !parsed) (void)set.failureStatus(parsed.error());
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
