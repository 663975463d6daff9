// A small leveled logger with a replaceable writer. Every message of the tool
// goes through one named logger; a line carries the time, and with a verbose
// logger level also the level, the module and the call site.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "gofmt.hpp"

namespace util {

enum class Level { Unspecified = 0, Trace, Debug, Info, Warning, Error, Critical };

// Accepts TRACE, DEBUG, INFO, WARN, WARNING, ERROR, CRITICAL and UNSPECIFIED,
// letter case ignored.
std::optional<Level> parseLevel(std::string_view name);
std::string_view levelName(Level level);

struct LogEntry {
  Level level;
  std::string_view module;
  std::string_view file;
  unsigned line;
  std::chrono::system_clock::time_point time;
  std::string_view message;
};

// The text of one entry, without the final line break. `loggerLevel` is the
// level set on the logger itself: below INFO it selects the long header.
std::string defaultFormatter(const LogEntry& entry, Level loggerLevel);

// The text with every control character that could end a log line or drive
// a terminal (C0 but tab, DEL, and C1 encoded in UTF-8) written as an escape:
// "\n", "\r", "\x1b", "\u0085". Other bytes are kept.
std::string escapeControls(std::string_view text);

// What a log call puts into its line for one argument. Texts (most of them
// come from the server: names, messages, error causes) are escaped, so a
// value can neither start a forged line nor send terminal sequences; the
// format text itself is the program's own and keeps its line breaks.
template <class T>
const T& forLogLine(const T& value) {
  return value;
}
template <class T>
requires std::convertible_to<const T&, std::string_view> std::string forLogLine(const T& value) {
  return escapeControls(std::string_view(value));
}
inline Error forLogLine(const Error& error) {
  Error escaped = error;
  escaped.text = escapeControls(error.text);
  return escaped;
}
// A list of texts (device names, say) is escaped element by element.
inline std::vector<std::string> forLogLine(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& value : values) out.push_back(escapeControls(value));
  return out;
}

// A format text together with the place where the logging call is written.
struct LogFormat {
  std::string_view text;
  std::source_location where;
  template <class S>
  requires std::convertible_to<const S&, std::string_view> LogFormat(
      const S& s, std::source_location loc = std::source_location::current())
      : text(s), where(loc) {}
};

// While one is alive, the lines logged on its thread (by any logger) are
// kept here instead of written, for a thread whose work must appear in the
// log in an order that the caller decides (Logger::replay). Nests.
class DeferredLines {
 public:
  DeferredLines();
  ~DeferredLines();
  DeferredLines(const DeferredLines&) = delete;
  DeferredLines& operator=(const DeferredLines&) = delete;

  std::vector<std::string> take() { return std::move(lines_); }
  void keep(std::string line) { lines_.push_back(std::move(line)); }

 private:
  std::vector<std::string> lines_;
  DeferredLines* outer_;
};

class Logger {
 public:
  using Writer = std::function<void(std::string_view line)>;
  static constexpr Level kRootLevel = Level::Warning;

  explicit Logger(std::string name);

  const std::string& name() const { return name_; }
  void setLevel(Level level) { level_ = level; }
  Level level() const { return level_; }
  // The own level, or the root's when the own level is UNSPECIFIED.
  Level effectiveLevel() const { return level_ == Level::Unspecified ? kRootLevel : level_; }
  bool enabled(Level level) const { return level >= effectiveLevel(); }

  // Replaces the writer; the default writes the text and a line break to stderr.
  void setWriter(Writer writer);
  // True while the default writer is in place.
  bool writesToStandardError() const { return writesToStandardError_; }
  // Called before each line is written, under the logger's lock: a status
  // line on the same screen takes itself away there. One at a time; an
  // empty function removes it.
  void setBeforeLine(std::function<void()> beforeLine);
  // From now on every line shows "*****" in place of `secret`, as it is, as
  // a log argument shows it, or as JSON text quotes it. A secret of 8 bytes
  // or more is masked wherever it occurs; a shorter one (a short password,
  // which is also a word of ordinary text: "x", "login") only where it
  // stands as a whole value: a log argument's whole text, a JSON string's
  // whole content, the value of a header line ("Name: value"). Empty: no
  // effect.
  void addSecret(std::string_view secret);
  // Below this length a secret is masked only as a whole value.
  static constexpr std::size_t kShortSecretBytes = 8;

  template <class... Args>
  void log(Level level, LogFormat format, const Args&... args) {
    if (!enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      emit(level, format.where, format.text);
    } else {
      emit(level, format.where,
           goSprintf(withoutTrailingNewline(format.text), shownArgument(args)...));
    }
  }
  // Writes lines kept by a DeferredLines, as they were formatted.
  void replay(const std::vector<std::string>& lines);

  template <class... Args>
  void trace(LogFormat f, const Args&... a) {
    log(Level::Trace, f, a...);
  }
  template <class... Args>
  void debug(LogFormat f, const Args&... a) {
    log(Level::Debug, f, a...);
  }
  template <class... Args>
  void info(LogFormat f, const Args&... a) {
    log(Level::Info, f, a...);
  }
  template <class... Args>
  void warning(LogFormat f, const Args&... a) {
    log(Level::Warning, f, a...);
  }
  template <class... Args>
  void error(LogFormat f, const Args&... a) {
    log(Level::Error, f, a...);
  }
  template <class... Args>
  void critical(LogFormat f, const Args&... a) {
    log(Level::Critical, f, a...);
  }

 private:
  // forLogLine, with a text that is wholly a short secret masked.
  template <class T>
  decltype(auto) shownArgument(const T& value) {
    if constexpr (std::convertible_to<const T&, std::string_view>) {
      std::string shown = forLogLine(value);
      maskWholeValue(shown);
      return shown;
    } else if constexpr (std::same_as<T, Error>) {
      Error shown = forLogLine(value);
      maskWholeValue(shown.text);
      return shown;
    } else {
      return forLogLine(value);
    }
  }
  void maskWholeValue(std::string& text);
  static std::string_view withoutTrailingNewline(std::string_view text);
  void emit(Level level, const std::source_location& where, std::string_view message);

  std::string name_;
  Level level_ = Level::Unspecified;
  Writer writer_;
  bool writesToStandardError_ = true;
  std::function<void()> beforeLine_;
  std::vector<std::string> secrets_;       // masked wherever they occur, longest first
  std::vector<std::string> shortSecrets_;  // masked as whole values only (raw and escaped forms)
  std::mutex mutex_;
};

}  // namespace util
