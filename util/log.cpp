#include "log.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <ctime>
#include <iostream>

#include "util/utf8.hpp"

namespace util {

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string localTimestamp(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string(buf, n);
}

std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text as a JSON string holds it, without the quotes.
std::string jsonQuoted(std::string_view text) {
  // The serializer adds the surrounding quotes, which are cut off so that the escaped form can
  // also be found in the middle of a longer JSON string.
  const std::string quoted = boost::json::serialize(boost::json::string(text));
  return quoted.substr(1, quoted.size() - 2);
}

void maskAllQuoted(std::string& text, const std::string& quoted) {
  constexpr std::string_view kMask = "\"*****\"";
  for (auto pos = text.find(quoted); pos != std::string::npos;
       pos = text.find(quoted, pos + kMask.size())) {
    text.replace(pos, quoted.size(), kMask);
  }
}

// Whether text[begin, end) is the value of a header line: the line starts
// with a header name (letters, digits, '-') and ": ", the value runs to the
// line's end.
bool isHeaderValue(std::string_view text, std::size_t begin, std::size_t end) {
  if (end != text.size() && text[end] != '\n' && text[end] != '\r') return false;
  if (begin < 3 || text.substr(begin - 2, 2) != ": ") return false;
  const std::size_t lineStart = text.rfind('\n', begin - 1) + 1;  // npos + 1 is 0
  const std::string_view name = text.substr(lineStart, begin - 2 - lineStart);
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
  });
}

// A short secret in a finished line: as a JSON string's whole content
// ("x", which %q writes the same way) or as a header's value.
void maskShortIn(std::string& text, const std::string& secret) {
  constexpr std::string_view kMask = "*****";
  maskAllQuoted(text, '"' + jsonQuoted(secret) + '"');
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 1)) {
    if (!isHeaderValue(text, pos, pos + secret.size())) continue;
    text.replace(pos, secret.size(), kMask);
  }
}

void maskAll(std::string& text, const std::string& secret) {
  constexpr std::string_view kMask = "*****";
  // The search resumes behind the inserted mask, so a secret that itself consists of asterisks
  // cannot match its own replacement forever. The secret must not be empty, because an empty one
  // matches at every position; addSecret turns those away.
  for (auto pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kMask.size())) {
    text.replace(pos, secret.size(), kMask);
  }
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c1) {
      out += fmt::sprintf("\\u%04x", static_cast<unsigned char>(text[++i]));
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      out += fmt::sprintf("\\x%02x", byte);
    } else if (byte >= 0x80) {
      // Bytes that are not UTF-8 are shown, never passed on raw.
      const std::size_t length = decodeRune(text, i).second;
      // Only the bad byte is escaped and the next one is examined afresh. For a valid sequence the
      // index moves by length - 1, since the loop adds the last step.
      if (length == 0) {
        out += fmt::sprintf("\\x%02x", byte);
      } else {
        out.append(text.substr(i, length));
        i += length - 1;
      }
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::optional<Level> parseLevel(std::string_view name) {
  const std::string key = upper(name);
  if (key == "TRACE") return Level::Trace;
  if (key == "DEBUG") return Level::Debug;
  if (key == "INFO") return Level::Info;
  if (key == "WARN" || key == "WARNING") return Level::Warning;
  if (key == "ERROR") return Level::Error;
  if (key == "CRITICAL") return Level::Critical;
  if (key == "UNSPECIFIED") return Level::Unspecified;
  return std::nullopt;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
    case Level::Critical:
      return "CRITICAL";
    case Level::Unspecified:
      break;
  }
  return "UNSPECIFIED";
}

std::string defaultFormatter(const LogEntry& entry, Level loggerLevel) {
  std::string header = localTimestamp(entry.time);
  // A logger set to a level below Info gets the longer header with level, module and source
  // position. The file name is cut or padded to 16 characters and the line number is padded to 5,
  // which keeps the columns aligned.
  if (loggerLevel < Level::Info) {
    header = fmt::sprintf("%s %8s %s %16.16s:%-5d", header, levelName(entry.level), entry.module,
                          baseName(entry.file), entry.line);
  }
  std::string out;
  std::string_view rest = entry.message;
  while (true) {
    auto newline = rest.find('\n');
    std::string_view piece = rest.substr(0, newline);
    // Each non-empty line of the message gets its own header and blank lines are dropped, so a, an
    // empty line and b come out as two lines.
    if (!piece.empty()) {
      out += '[';
      out += header;
      out += "] ";
      out += piece;
      out += '\n';
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  // The writer adds the final line break, so the last one is removed here. A message that is empty
  // or holds nothing but line breaks leaves out empty, and pop_back must not run on it.
  if (!out.empty()) out.pop_back();
  return out;
}

Logger::Logger(std::string name) : name_(std::move(name)) {
  writer_ = [](std::string_view text) {
    // One write for the line and its end: standard error is unbuffered, so
    // each insertion would be a system call of its own (two per line, on
    // a run that logs three lines per device).
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
  };
}

void Logger::setWriter(Writer writer) {
  std::lock_guard lock(mutex_);
  writer_ = std::move(writer);
  writesToStandardError_ = false;
}

void Logger::setBeforeLine(std::function<void()> beforeLine) {
  std::lock_guard lock(mutex_);
  beforeLine_ = std::move(beforeLine);
}

std::string_view Logger::withoutTrailingNewline(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

void Logger::addSecret(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mutex_);
  if (secret.size() < kShortSecretBytes) {
    for (std::string form : {std::string(secret), escapeControls(secret)}) {
      if (std::find(shortSecrets_.begin(), shortSecrets_.end(), form) == shortSecrets_.end()) {
        shortSecrets_.push_back(std::move(form));
      }
    }
    return;
  }
  for (std::string form : {std::string(secret), escapeControls(secret), jsonQuoted(secret)}) {
    if (std::find(secrets_.begin(), secrets_.end(), form) != secrets_.end()) continue;
    secrets_.push_back(std::move(form));
  }
  // A secret inside a longer one must not cut it before the longer is found.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

void Logger::maskWholeValue(std::string& text) {
  std::lock_guard lock(mutex_);
  if (std::find(shortSecrets_.begin(), shortSecrets_.end(), text) != shortSecrets_.end()) {
    text = "*****";
  }
}

namespace {
thread_local DeferredLines* deferredLines = nullptr;
}  // namespace

// Scopes nest per thread: the newest one receives the lines, and its destructor puts the outer one
// back. They must therefore end in reverse order, on the thread that created them.
DeferredLines::DeferredLines() : outer_(deferredLines) { deferredLines = this; }
DeferredLines::~DeferredLines() { deferredLines = outer_; }

void Logger::replay(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  // Lines held again by an outer holder keep their place in its order.
  if (deferredLines != nullptr) {
    for (const std::string& text : lines) deferredLines->keep(text);
    return;
  }
  std::lock_guard lock(mutex_);
  for (const std::string& text : lines) {
    if (beforeLine_) beforeLine_();
    writer_(text);
  }
}

void Logger::emit(Level level, const std::source_location& where, std::string_view message) {
  std::lock_guard lock(mutex_);
  // Whatever the source of a text (a server quoting the request, an error
  // cause), the run's secrets never reach a line.
  std::string masked;
  if (!secrets_.empty() || !shortSecrets_.empty()) {
    masked = std::string(message);
    for (const auto& secret : secrets_) maskAll(masked, secret);
    for (const auto& secret : shortSecrets_) maskShortIn(masked, secret);
    message = masked;
  }
  LogEntry entry{level,
                 name_,
                 where.file_name(),
                 static_cast<unsigned>(where.line()),
                 std::chrono::system_clock::now(),
                 message};
  std::string text = defaultFormatter(entry, level_);
  if (deferredLines != nullptr) {
    deferredLines->keep(std::move(text));
    return;
  }
  if (beforeLine_) beforeLine_();
  writer_(text);
}

}  // namespace util
