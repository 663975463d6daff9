// The files of a configuration backup, defined in one place: the metadata
// record, its XML form, the names of the configuration and metadata files,
// and the time stamp those names share.
//
// Metadata XML (no declaration, one blank of indentation, no final line break):
//
//   <orvane ip="OrvIp" sn="OrvSn" hostname="OrvHostname">
//    <name>Device</name>
//    <adom>Adom</adom>
//    <sn>Sn</sn>
//    <platform>Platform</platform>
//    <ip>Ip</ip>
//    <hostname>Hostname</hostname>
//    <downloaded>Downloaded</downloaded>
//    <sha1>Sha1</sha1>
//   </orvane>
//
// Every element and attribute is always written; empty values give "" or a
// start tag directly followed by its end tag. Values are escaped as
// util::xmlEscape does.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orvlib {

// Everything the metadata file says about one stored configuration. All
// fields are texts; `Downloaded` is decimal Unix seconds, `Sha1` 40 lowercase
// hex digits (empty when the configuration file could not be written).
struct BackupMetadata {
  std::string OrvIp;        // attribute "ip": the server's address
  std::string OrvSn;        // attribute "sn": the server's serial number
  std::string OrvHostname;  // attribute "hostname": the server's host name
  std::string Device;       // element "name"
  std::string Adom;         // element "adom"
  std::string Sn;           // element "sn"
  std::string Platform;     // element "platform"
  std::string Ip;           // element "ip"
  std::string Hostname;     // element "hostname"
  std::string Downloaded;   // element "downloaded"
  std::string Sha1;         // element "sha1"
};

// "%v" form: the field values in braces, separated by blanks.
std::string toGoValue(const BackupMetadata& meta);

// The metadata file's complete content.
std::string renderBackupMetadata(const BackupMetadata& meta);

// The shared stem of both files is ADOM "-" device "-" stamp; ADOM and
// device are used unchanged (see checkPlainFileName before writing).
std::string backupConfigFileName(std::string_view adom, std::string_view device,
                                 std::string_view stamp);
std::string backupMetadataFileName(std::string_view adom, std::string_view device,
                                   std::string_view stamp);

// Twelve digits of local time: month, day, two-digit year, hour (00-23),
// minute, second (5 March 2024 14:07:09 gives "030524140709").
std::string backupTimestamp(std::time_t when);

// Succeeds when `name` names a file directly inside the working directory:
// not empty, not "." or "..", no '/' and no NUL byte. The error text says
// what is wrong with the name.
util::Result<void> checkPlainFileName(std::string_view name);

// Reads a metadata file's content back. Fails, saying why, unless it is an
// "orvane" document whose name, adom, downloaded (decimal seconds) and sha1
// (40 hex digits) elements are present; the other fields may be missing.
util::Result<BackupMetadata> parseBackupMetadata(std::string_view xml);

// The stamp of a metadata file name made by backupMetadataFileName for this
// ADOM and device; empty when the name is not one of those (wrong prefix or
// ending, or a stamp that is not that of a real date).
std::string stampOfMetadataFileName(std::string_view fileName, std::string_view adom,
                                    std::string_view device);

// "<adom>-<device>": the part both file names of every pair of a device
// share. Two devices can share it ("a-b" + "c" and "a" + "b-c"); only the
// metadata's content says whose a file is.
std::string backupStem(std::string_view adom, std::string_view device);

// The time a stamp gives, as the decimal number YYYYMMDDhhmmss (sortable),
// or nullopt when the twelve characters are not a stamp the tool could have
// written ("MMDDYYhhmmss" of a real date; the two-digit year read as
// 1969-2068, as POSIX strptime reads it).
std::optional<std::uint64_t> stampTime(std::string_view stamp);
// The stamp back from stampTime's number.
std::string stampText(std::uint64_t time);
// stampTime's number read as UTC, in Unix seconds.
long long stampSecondsAsUtc(std::uint64_t time);

// A backup file name taken apart: its stem (see backupStem), its stamp's
// time and whether it is the metadata file.
struct BackupFileName {
  std::string_view stem;
  std::uint64_t time = 0;
  bool metadata = false;
};
// nullopt when `name` is not "<stem>-<stamp>.conf" or "<stem>-<stamp>.xml"
// with a stem of at least "a-b" and a valid stamp.
std::optional<BackupFileName> parseBackupFileName(std::string_view name);

}  // namespace orvlib
