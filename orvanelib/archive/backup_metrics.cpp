/*
 * Turns the record of one run into gauge text and swaps it in for the earlier metrics file. When
 * the run did not succeed, writeBackupMetrics first has lastSuccessIn search the old text for the
 * time to carry over, then renderBackupMetrics builds the new text around it. The old file has to
 * be read before the commit that replaces it. The search compares literal text, so the name,
 * escaping and spacing it expects must change together with what the renderer writes.
 */
#include "orvanelib/archive/backup_metrics.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "util/file.hpp"
#include "util/gofmt.hpp"
#include "util/utf8.hpp"

namespace orvcli {

namespace {

constexpr mode_t kMetricsFileMode = 0644;

constexpr std::string_view kLastSuccess = "zuvedur_backup_last_success_timestamp_seconds";

// A label value: UTF-8 (an invalid byte becomes U+FFFD) with backslash,
// double quote and line feed escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [rune, length] = util::decodeRune(text, pos);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is passed over, so decoding resumes right behind it: three invalid bytes in
      // a row become three replacement characters.
      ++pos;
      continue;
    }
    // Comparing the first byte is enough, as every byte of a longer UTF-8 sequence is 0x80 or
    // above and cannot equal one of these ASCII characters.
    const char c = text[pos];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

// Sample values: integers as integers, the rest with millisecond precision.
std::string number(double value) {
  // 1700000000.0 is written as 1700000000 and 12.3456 as 12.346. Whole values of 1e15 and more
  // take the second form and end in .000.
  if (value == std::floor(value) && std::fabs(value) < 1e15) return util::goSprintf("%.0f", value);
  return util::goSprintf("%.3f", value);
}

double unixSeconds(RunClock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

}  // namespace

std::string renderBackupMetrics(const RunRecord& run, double lastSuccess) {
  const std::string server = "server=\"" + labelValue(run.server.target) + "\"";
  std::string out;
  auto gauge = [&](std::string_view name, std::string_view help) {
    out += util::goSprintf("# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
  };
  auto sample = [&](std::string_view name, double value) {
    out += util::goSprintf("%s{%s} %s\n", name, server, number(value));
  };
  gauge("zuvedur_backup_devices", "Devices of the last getConfigs run by outcome.");
  for (RecordOutcome outcome : {RecordOutcome::Saved, RecordOutcome::Unchanged,
                                RecordOutcome::Failed, RecordOutcome::NotConnected}) {
    out += util::goSprintf("zuvedur_backup_devices{%s,outcome=\"%s\"} %d\n", server,
                           outcomeName(outcome), run.count(outcome));
  }
  // Whole seconds: the collector's file is rewritten once per run.
  const double end = std::floor(unixSeconds(run.end));
  gauge("zuvedur_backup_last_run_timestamp_seconds",
        "End of the last getConfigs run, in seconds since the epoch.");
  sample("zuvedur_backup_last_run_timestamp_seconds", end);
  gauge(kLastSuccess,
        "End of the last successful getConfigs run, in seconds since the epoch (0: none known).");
  sample(kLastSuccess, run.succeeded() ? end : lastSuccess);
  gauge("zuvedur_backup_duration_seconds", "Duration of the last getConfigs run in seconds.");
  // The unfloored end is used here: 2.34567 s becomes 2345.67, 2346 and then 2.346. A clock set
  // back during the run would give a negative length, which is written as 0.
  sample("zuvedur_backup_duration_seconds",
         std::max(0.0, std::round((unixSeconds(run.end) - unixSeconds(run.start)) * 1000) / 1000));
  gauge("zuvedur_backup_success", "1 when the last getConfigs run succeeded, else 0.");
  sample("zuvedur_backup_success", run.succeeded() ? 1 : 0);
  return out;
}

std::optional<double> lastSuccessIn(std::string_view text, std::string_view server) {
  // The closing quote, the brace and the space belong to the prefix, so a server whose name merely
  // begins the same way does not match.
  const std::string prefix =
      util::goSprintf("%s{server=\"%s\"} ", kLastSuccess, labelValue(server));
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(prefix)) continue;
    const std::string value(line.substr(prefix.size()));
    // strtod alone would also take leading spaces, a minus sign, hexadecimal, inf and nan; this
    // lets none of them through.
    if (value.empty() || value.find_first_not_of("0123456789.eE+") != std::string::npos) {
      return std::nullopt;
    }
    char* stop = nullptr;
    errno = 0;
    const double parsed = std::strtod(value.c_str(), &stop);
    if (errno != 0 || stop != value.c_str() + value.size() || !std::isfinite(parsed) ||
        parsed < 0) {
      return std::nullopt;
    }
    return parsed;
  }
  return std::nullopt;
}

util::Result<void> writeBackupMetrics(const std::string& path, const RunRecord& run) {
  double lastSuccess = 0;
  if (!run.succeeded()) {
    // An earlier file is small; anything larger is not one of ours.
    if (auto earlier = util::readRegularFile(path, 1 << 20)) {
      lastSuccess = lastSuccessIn(*earlier, run.server.target).value_or(0);
    }
  }
  // 0644 whatever the umask: the collector reads it as another user, and
  // it holds no secret.
  auto pending = util::PendingFile::createBeside(path, ".tmp-");
  util::Result<void> written = pending
                                   ? pending->replaceContent(renderBackupMetrics(run, lastSuccess))
                                   : util::Result<void>(std::unexpected(pending.error()));
  // Runs only when the content was written, which also means that pending holds a file; otherwise
  // the earlier error goes on to the message below.
  if (written) written = pending->commit(kMetricsFileMode);
  if (!written) return util::errorf("cannot write the metrics %s: %s", path, written.error());
  return {};
}

}  // namespace orvcli
