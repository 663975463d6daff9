/*
 * Turns a backup's metadata into XML and back, and builds and takes apart the names under which a
 * configuration and its metadata are filed. A time takes two forms here: twelve digits in the
 * names, month first, and a decimal number with the year first, which sorts by time. Names are
 * parsed from their end, because ADOM and device names may hold dashes themselves; the stamp found
 * there goes through the digit and calendar checks before it becomes a number. The functions share
 * no state, so they can be called in any order.
 */
#include "orvanelib/backup/backup_metadata.hpp"

#include <algorithm>
#include <pugixml.hpp>

#include "util/gofmt.hpp"
#include "util/xmlwriter.hpp"

namespace orvlib {

std::string toGoValue(const BackupMetadata& m) {
  return util::goSprintf("{%s %s %s %s %s %s %s %s %s %s %s}", m.OrvIp, m.OrvSn, m.OrvHostname,
                         m.Device, m.Adom, m.Sn, m.Platform, m.Ip, m.Hostname, m.Downloaded,
                         m.Sha1);
}

std::string renderBackupMetadata(const BackupMetadata& m) {
  // The element and attribute names must stay the same as those parseBackupMetadata looks up; one
  // renamed only here would read back as empty.
  util::XmlElement root{"orvane", {}, {}, {}};
  root.attr("ip", m.OrvIp).attr("sn", m.OrvSn).attr("hostname", m.OrvHostname);
  root.textChild("name", m.Device)
      .textChild("adom", m.Adom)
      .textChild("sn", m.Sn)
      .textChild("platform", m.Platform)
      .textChild("ip", m.Ip)
      .textChild("hostname", m.Hostname)
      .textChild("downloaded", m.Downloaded)
      .textChild("sha1", m.Sha1);
  return util::renderXml(root);
}

std::string backupConfigFileName(std::string_view adom, std::string_view device,
                                 std::string_view stamp) {
  return std::string(adom).append("-").append(device).append("-").append(stamp).append(".conf");
}

std::string backupMetadataFileName(std::string_view adom, std::string_view device,
                                   std::string_view stamp) {
  return std::string(adom).append("-").append(device).append("-").append(stamp).append(".xml");
}

std::string backupTimestamp(std::time_t when) {
  std::tm local{};
  // The stamp carries no zone, so when clocks are set back two moments an hour apart can give the
  // same text.
  localtime_r(&when, &local);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%m%d%y%H%M%S", &local);
  return std::string(text, n);
}

util::Result<void> checkPlainFileName(std::string_view name) {
  if (name.empty()) return util::fail("the file name is empty");
  if (name == "." || name == "..") {
    return util::errorf("the file name %q names a directory", name);
  }
  if (name.find('\0') != std::string_view::npos) {
    return util::fail("the file name contains a NUL byte");
  }
  if (name.find('/') != std::string_view::npos) {
    return util::fail(
        "the file name contains a path separator '/' and would not be created in the "
        "working directory");
  }
  return {};
}

util::Result<BackupMetadata> parseBackupMetadata(std::string_view xml) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
  if (!parsed) return util::errorf("not XML: %s", parsed.description());
  const pugi::xml_node root = document.child("orvane");
  if (!root) return util::fail("no \"orvane\" root element");
  BackupMetadata meta;
  // pugixml gives "" for an absent attribute or child, so missing fields need no test here; the
  // required ones are caught by the checks below.
  meta.OrvIp = root.attribute("ip").value();
  meta.OrvSn = root.attribute("sn").value();
  meta.OrvHostname = root.attribute("hostname").value();
  meta.Device = root.child_value("name");
  meta.Adom = root.child_value("adom");
  meta.Sn = root.child_value("sn");
  meta.Platform = root.child_value("platform");
  meta.Ip = root.child_value("ip");
  meta.Hostname = root.child_value("hostname");
  meta.Downloaded = root.child_value("downloaded");
  meta.Sha1 = root.child_value("sha1");
  // The empty test is needed because std::all_of is true for an empty range.
  auto allOf = [](std::string_view text, auto test) {
    return !text.empty() && std::all_of(text.begin(), text.end(), test);
  };
  if (meta.Device.empty() || meta.Adom.empty()) return util::fail("no device or ADOM name");
  // Eighteen digits at most keep the number below 10^18, which fits a signed 64-bit integer.
  if (meta.Downloaded.size() > 18 ||
      !allOf(meta.Downloaded, [](char c) { return c >= '0' && c <= '9'; })) {
    return util::errorf("downloaded time %q is not decimal seconds", meta.Downloaded);
  }
  if (meta.Sha1.size() != 40 ||
      !allOf(meta.Sha1, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return util::errorf("sha1 %q is not 40 lowercase hex digits", meta.Sha1);
  }
  return meta;
}

namespace {

constexpr std::string_view kConfigEnding = ".conf";
constexpr std::string_view kMetadataEnding = ".xml";
constexpr std::size_t kStampSize = 12;

// Reads two characters unchecked: the caller must have made sure that both exist and are digits.
int digitsAt(std::string_view text, std::size_t pos) {
  return (text[pos] - '0') * 10 + (text[pos + 1] - '0');
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long daysFromCivil(long long year, unsigned month, unsigned day) {
  // Years are counted from March, so that a leap day falls at the end of its year; January and
  // February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // The days before each month, counted from March: 0 for March, 31 for April, 61 for May. 5 March
  // 2024 gives day 4 of year 24 in era 5, hence 8770 days into the era, and 5 * 146097 + 8770 -
  // 719468 = 19787.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

}  // namespace

std::string backupStem(std::string_view adom, std::string_view device) {
  return std::string(adom).append("-").append(device);
}

std::optional<std::uint64_t> stampTime(std::string_view stamp) {
  // Comes first because digitsAt relies on it.
  if (stamp.size() != kStampSize ||
      !std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int month = digitsAt(stamp, 0);
  const int day = digitsAt(stamp, 2);
  const int shortYear = digitsAt(stamp, 4);
  const int hour = digitsAt(stamp, 6);
  const int minute = digitsAt(stamp, 8);
  const int second = digitsAt(stamp, 10);
  const int year = shortYear >= 69 ? 1900 + shortYear : 2000 + shortYear;
  // The month is tested before daysInMonth is called with it.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;  // 60: a leap second
  // Widened before multiplying, as the result needs more than 32 bits: "030524140709" becomes
  // 20240305140709.
  return ((((static_cast<std::uint64_t>(year) * 100 + month) * 100 + day) * 100 + hour) * 100 +
          minute) *
             100 +
         second;
}

std::string stampText(std::uint64_t time) {
  // Month, day, year, hours, minutes, seconds: two digits each.
  std::string text(12, '0');
  std::size_t at = 0;
  // The scales follow the stamp's order, not the number's, so the year's comes third. Its century
  // is dropped (2024 gives "24"); stampTime restores it for 1969 to 2068.
  for (std::uint64_t scale :
       {100'000'000ULL, 1'000'000ULL, 10'000'000'000ULL, 10'000ULL, 100ULL, 1ULL}) {
    const auto part = static_cast<unsigned>(time / scale % 100);
    text[at++] = static_cast<char>('0' + part / 10);
    text[at++] = static_cast<char>('0' + part % 10);
  }
  return text;
}

long long stampSecondsAsUtc(std::uint64_t time) {
  const auto part = [&](std::uint64_t scale, std::uint64_t range) {
    return static_cast<unsigned>(time / scale % range);
  };
  const long long days = daysFromCivil(static_cast<long long>(time / 10'000'000'000ULL),
                                       part(100'000'000, 100), part(1'000'000, 100));
  // 20240305140709 gives 19787 * 86400 + 50829 = 1709647629. A second of 60 counts as the first
  // second of the next minute.
  return days * 86400 + part(10'000, 100) * 3600LL + part(100, 100) * 60LL + part(1, 100);
}

std::optional<BackupFileName> parseBackupFileName(std::string_view name) {
  BackupFileName parsed;
  std::string_view ending;
  if (name.ends_with(kMetadataEnding)) {
    ending = kMetadataEnding;
    parsed.metadata = true;
  } else if (name.ends_with(kConfigEnding)) {
    ending = kConfigEnding;
  } else {
    return std::nullopt;
  }
  // The stem holds at least an ADOM, a dash and a device.
  const std::size_t tail = 1 + kStampSize + ending.size();
  // The length test must come first, or the subtraction could wrap around. The tail is 18
  // characters for ".conf" and 17 for ".xml".
  if (name.size() < 3 + tail || name[name.size() - tail] != '-') return std::nullopt;
  // A view into `name`, whose text must outlive the result.
  parsed.stem = name.substr(0, name.size() - tail);
  // Searching from the second character demands an ADOM of at least one character, even if that is
  // a dash.
  const std::size_t dash = parsed.stem.find('-', 1);
  if (dash == std::string_view::npos || dash + 1 == parsed.stem.size()) return std::nullopt;
  auto time = stampTime(name.substr(name.size() - tail + 1, kStampSize));
  if (!time) return std::nullopt;
  parsed.time = *time;
  return parsed;
}

std::string stampOfMetadataFileName(std::string_view fileName, std::string_view adom,
                                    std::string_view device) {
  auto parsed = parseBackupFileName(fileName);
  if (!parsed || !parsed->metadata || parsed->stem != backupStem(adom, device)) return {};
  return stampText(parsed->time);
}

}  // namespace orvlib
