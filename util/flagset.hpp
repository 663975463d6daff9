// A Go-style command-line option parser: one or two leading hyphens,
// -name=value or -name value, booleans alone or with =true/=false, "--" ends
// the options, a lone "-" is an argument, parsing stops at the first
// non-option. -h / -help run the usage routine.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace util {

class FlagSet {
 public:
  // `errorStatus` is the status a run ends with after a rejected option
  // (see failureStatus).
  FlagSet(std::string name, std::ostream& output, int errorStatus = 2);
  ~FlagSet();
  FlagSet(FlagSet&&) noexcept;

  // Declare options; the returned storage lives as long as the set.
  std::string& stringFlag(const std::string& name, const std::string& value,
                          const std::string& usage);
  bool& boolFlag(const std::string& name, bool value, const std::string& usage);
  std::int64_t& intFlag(const std::string& name, std::int64_t value, const std::string& usage);
  std::uint64_t& uintFlag(const std::string& name, std::uint64_t value, const std::string& usage);

  // Replaces the usage routine; the default writes "Usage of <name>:\n" and
  // printDefaults() to the output stream.
  void setUsage(std::function<void()> usage);
  // A line written after "flag provided but not defined: -NAME" when `note`
  // gives one for NAME (empty: none).
  void setUndefinedNote(std::function<std::string(const std::string&)> note);
  // Whether an option of this name was declared.
  bool defines(std::string_view name) const;
  void usage();
  // The listing of every option in alphabetical order.
  void printDefaults();

  // Parses the arguments (without the program or command name). As Go's
  // ContinueOnError: -h/-help runs the usage routine and fails with the text
  // "flag: help requested"; a rejected option writes its diagnostic line,
  // runs the usage routine and fails with that line. The caller decides how
  // the run ends (see failureStatus).
  Result<void> parse(std::span<const std::string> arguments);
  // The status a run ends with after parse failed with `error`: 0 for
  // -h/-help, the set's errorStatus for a rejected option.
  int failureStatus(const Error& error) const;

  // True when the last parse gave the option a value (as Go's flag.Visit
  // sees it), even one equal to its default.
  bool isSet(const std::string& name) const;
  // Gives the declared option `name` the value `text`, as on the command line
  // (Go's FlagSet.Set); it then counts as set. Fails with the reason for an
  // undeclared name or a value of the wrong syntax.
  Result<void> set(const std::string& name, std::string_view text);

  // The arguments left after the options.
  const std::vector<std::string>& args() const;
  const std::string& name() const;
  std::ostream& output();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Go's integer syntax: decimal, 0x/0o/0b prefixes, a leading 0 for octal,
// underscores between digits (as Go's base-0 rules allow), range checked.
Result<std::int64_t> parseGoInt(std::string_view text);
Result<std::uint64_t> parseGoUint(std::string_view text);
// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> parseGoBool(std::string_view text);

}  // namespace util
