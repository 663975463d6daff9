#include "orvanelib/backup/backup_metadata.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "util/gofmt.hpp"

namespace {

// Values are given by position, so reordering the struct's fields breaks these tests. The first
// three become attributes of the root element, the other eight its child elements. Quotes, an
// apostrophe, angle brackets and an ampersand are included to exercise the escaping.
orvlib::BackupMetadata sample() {
  return {"10.0.0.1",
          "ORVVM01",
          "orv \"lab\" <1>",
          "FW&1",
          "root",
          "VX100F01",
          "VX-100F",
          "192.0.2.1",
          "fw'1",
          "1709647629",
          "da39a3ee5e6b4b0d3255bfef95601890afd80709"};
}

TEST(BackupMetadataTest, XmlByteForByte) {
  // Quotes and apostrophes become the numeric references &#34; and &#39;, not the named ones, and
  // no line break follows the closing tag.
  EXPECT_EQ(orvlib::renderBackupMetadata(sample()),
            "<orvane ip=\"10.0.0.1\" sn=\"ORVVM01\" hostname=\"orv &#34;lab&#34; &lt;1&gt;\">\n"
            " <name>FW&amp;1</name>\n"
            " <adom>root</adom>\n"
            " <sn>VX100F01</sn>\n"
            " <platform>VX-100F</platform>\n"
            " <ip>192.0.2.1</ip>\n"
            " <hostname>fw&#39;1</hostname>\n"
            " <downloaded>1709647629</downloaded>\n"
            " <sha1>da39a3ee5e6b4b0d3255bfef95601890afd80709</sha1>\n"
            "</orvane>");
}

TEST(BackupMetadataTest, EmptyValuesKeepEveryElementAndAttribute) {
  EXPECT_EQ(orvlib::renderBackupMetadata({}),
            "<orvane ip=\"\" sn=\"\" hostname=\"\">\n <name></name>\n <adom></adom>\n <sn></sn>\n"
            " <platform></platform>\n <ip></ip>\n <hostname></hostname>\n"
            " <downloaded></downloaded>\n <sha1></sha1>\n</orvane>");
}

TEST(BackupMetadataTest, GoValueListsFieldsInOrder) {
  // The %v form prints bare values in field order, with neither XML escaping nor quoting, so
  // spaces inside a value are not marked.
  EXPECT_EQ(util::goSprintf("Metadata: %v", sample()),
            "Metadata: {10.0.0.1 ORVVM01 orv \"lab\" <1> FW&1 root VX100F01 VX-100F 192.0.2.1 "
            "fw'1 1709647629 da39a3ee5e6b4b0d3255bfef95601890afd80709}");
}

TEST(BackupMetadataTest, FileNamesShareTheStem) {
  EXPECT_EQ(orvlib::backupConfigFileName("root", "FW&1", "030524140709"),
            "root-FW&1-030524140709.conf");
  EXPECT_EQ(orvlib::backupMetadataFileName("root", "FW&1", "030524140709"),
            "root-FW&1-030524140709.xml");
}

TEST(BackupMetadataTest, TimestampIsLocalMonthDayYearTime) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned. Null and empty differ:
  // the end of the test unsets the variable only if it was absent.
  std::string previous = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(orvlib::backupTimestamp(1709647629), "030524140709");  // 2024-03-05 14:07:09 UTC
  // Zero is an ordinary time, the epoch itself, and not a sign for a missing one.
  EXPECT_EQ(orvlib::backupTimestamp(0), "010170000000");
  ::setenv("TZ", "Europe/Paris", 1);  // UTC+1 in March
  ::tzset();
  // The same instant as above, one hour later on the local clock.
  EXPECT_EQ(orvlib::backupTimestamp(1709647629), "030524150709");
  // Later tests in this process would otherwise run in the Paris zone.
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(BackupMetadataTest, PlainFileNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Only a slash, a null byte, an empty name and the two directory names are refused; three dots
  // are an ordinary name. The explicit length 3 keeps the null byte inside the string, which would
  // otherwise end after "a" and be accepted.
  const Case cases[] = {
      {"root-FW1-030524140709.conf", true},
      {"root-FW&1 x-030524140709.xml", true},
      {"...", true},
      {"a\\b", true},  // not a separator here
      {"", false},
      {".", false},
      {"..", false},
      {"root-a/b-1.conf", false},
      {"/etc/passwd", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto result = orvlib::checkPlainFileName(c.name);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_FALSE(result.error().text.empty());
    }
  }
  EXPECT_NE(orvlib::checkPlainFileName("a/b").error().text.find("path separator"),
            std::string::npos);
}

}  // namespace

namespace {

// What the tool writes, it reads back; anything else is refused with a cause.
TEST(BackupMetadataTest, ReadsBackWhatItWrites) {
  orvlib::BackupMetadata meta{"10.0.0.1",
                              "ORV1",
                              "orv<&>",
                              "FW \"1\"",
                              "root",
                              "SN1",
                              "VX-60F",
                              "10.1.1.1",
                              "edge",
                              "1765800000",
                              "da39a3ee5e6b4b0d3255bfef95601890afd80709"};
  auto parsed = orvlib::parseBackupMetadata(orvlib::renderBackupMetadata(meta));
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(orvlib::toGoValue(*parsed), orvlib::toGoValue(meta));

  const std::string sha = "<sha1>da39a3ee5e6b4b0d3255bfef95601890afd80709</sha1>";
  const std::string cases[] = {
      "",
      "<orvane><name>FW",
      "<other><name>FW</name><adom>root</adom><downloaded>1</downloaded>" + sha + "</other>",
      "<orvane><adom>root</adom><downloaded>1</downloaded>" + sha + "</orvane>",
      "<orvane><name>FW</name><adom>root</adom><downloaded>-1</downloaded>" + sha + "</orvane>",
      "<orvane><name>FW</name><adom>root</adom><downloaded>99999999999999999999</downloaded>" +
          sha + "</orvane>",
      "<orvane><name>FW</name><adom>root</adom><downloaded>1</downloaded><sha1></sha1></orvane>",
      "<orvane><name>FW</name><adom>root</adom><downloaded>1</downloaded>"
      "<sha1>DA39A3EE5E6B4B0D3255BFEF95601890AFD80709</sha1></orvane>",
  };
  for (const auto& text : cases) {
    auto refused = orvlib::parseBackupMetadata(text);
    EXPECT_FALSE(refused) << text;
    if (!refused) {
      EXPECT_FALSE(refused.error().text.empty());
    }
  }
}

// An empty stamp means the file does not belong to this ADOM and device. With device "FW", the
// file of "FW-1" leaves "1-030524140709" after the prefix, which is not twelve digits.
TEST(BackupMetadataTest, StampOfOwnFileNamesOnly) {
  struct Case {
    std::string name, adom, device, stamp;
  };
  const Case cases[] = {
      {"root-FW1-030524140709.xml", "root", "FW1", "030524140709"},
      {"root-FW-1-030524140709.xml", "root", "FW-1", "030524140709"},
      {"root-FW-1-030524140709.xml", "root", "FW", ""},  // another device's file
      {"root-FW1-030524140709.conf", "root", "FW1", ""},
      {"root-FW1-03052414070.xml", "root", "FW1", ""},
      {"root-FW1-0305241407x9.xml", "root", "FW1", ""},
      {"other-FW1-030524140709.xml", "root", "FW1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvlib::stampOfMetadataFileName(c.name, c.adom, c.device), c.stamp) << c.name;
  }
}

// Packs a stamp into one number, year first: 030524140709 becomes 20240305140709. Such numbers
// sort by date across years, which the stamps themselves, starting with the month, do not.
TEST(StampTimeTest, Table) {
  struct Case {
    const char* stamp;
    std::optional<std::uint64_t> time;
  };
  // Days are checked against month and year, so February 29 passes in 2024 but not in 2025. Second
  // 60 is allowed for a leap second, 61 is not.
  const Case cases[] = {
      {"030524140709", 20240305140709ULL},
      {"123169235959", 19691231235959ULL},  // 69..99: the 1900s
      {"010168000000", 20680101000000ULL},  // 00..68: the 2000s
      {"022924120000", 20240229120000ULL},  // a leap day
      {"123125235960", 20251231235960ULL},  // a leap second
      {"022925120000", std::nullopt},
      {"000124000000", std::nullopt},
      {"130124000000", std::nullopt},
      {"043124000000", std::nullopt},
      {"010024000000", std::nullopt},
      {"010124240000", std::nullopt},
      {"010124006000", std::nullopt},
      {"010124000061", std::nullopt},
      {"01012400000", std::nullopt},
      {"0101240000001", std::nullopt},
      {"01012400000x", std::nullopt},
      {"-10124000000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(orvlib::stampTime(c.stamp), c.time);
    if (c.time) {
      // Going back to text must give the same twelve digits, including the leap second, which is
      // not rolled over into the next minute.
      EXPECT_EQ(orvlib::stampText(*c.time), c.stamp);
    }
  }
}

}  // namespace
