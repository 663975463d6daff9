#include "orvanelib/backup/config_secrets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RedactionCase {
  const char* name;
  std::string config;
  std::string redacted;
};

void PrintTo(const RedactionCase& c, std::ostream* os) { *os << c.name; }

const std::string kKey =
    "        set private-key \"-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIIFHDBOBgkqhkiG9w0BBQ0wQTApBgkqhkiG9w0BBQwwHAQI\n"
    "p4q2RkHtLxgCAggAMAwGCCqGSIb3DQIJBQAwFAYIKoZIhvcN\n"
    "-----END ENCRYPTED PRIVATE KEY-----\"\n";
const std::string kKeyRedacted =
    "        set private-key \"-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "<redacted>\n"
    "-----END ENCRYPTED PRIVATE KEY-----\"\n";

class RedactionTest : public testing::TestWithParam<RedactionCase> {};

TEST_P(RedactionTest, RedactsEncryptedValuesOnly) {
  EXPECT_EQ(orvlib::redactSecrets(GetParam().config), GetParam().redacted);
}

INSTANTIATE_TEST_SUITE_P(
    SecretForms, RedactionTest,
    testing::Values(
        RedactionCase{"password", "    set password ENC SH2aGVsbG8gd29ybGQ=\n",
                      "    set password ENC <redacted>\n"},
        RedactionCase{"psksecret", "set psksecret ENC MTIzNDU2Nzg5MA==\nnext\n",
                      "set psksecret ENC <redacted>\nnext\n"},
        RedactionCase{"passphrase and key", "  set passphrase ENC a+b/c==\n  set key ENC Zm9v\n",
                      "  set passphrase ENC <redacted>\n  set key ENC <redacted>\n"},
        RedactionCase{"last line without line break", "set password ENC abc",
                      "set password ENC <redacted>"},
        RedactionCase{"CRLF line ends", "set password ENC abc\r\nend\r\n",
                      "set password ENC <redacted>\r\nend\r\n"},
        RedactionCase{"private key block", "config vpn certificate local\n" + kKey + "end\n",
                      "config vpn certificate local\n" + kKeyRedacted + "end\n"},
        RedactionCase{"key block cut short", kKey.substr(0, kKey.find("p4q2")),
                      kKeyRedacted.substr(0, kKeyRedacted.find("-----END"))},
        RedactionCase{"text ending on the BEGIN line",
                      "set private-key \"-----BEGIN ENCRYPTED PRIVATE KEY-----",
                      "set private-key \"-----BEGIN ENCRYPTED PRIVATE KEY-----\n<redacted>\n"},
        RedactionCase{"ENC inside a comment string",
                      "    set comment \"set password ENC abc\"\n    set comment ENCRYPT\n",
                      "    set comment \"set password ENC abc\"\n    set comment ENCRYPT\n"},
        RedactionCase{"lines that merely contain ENC",
                      "    edit \"ENC tunnel\"\n    set encryption ENC\n"
                      "    set name \"ENCODER ENC x\"\n# ENC comment\nset ENC value\n",
                      "    edit \"ENC tunnel\"\n    set encryption ENC\n"
                      "    set name \"ENCODER ENC x\"\n# ENC comment\nset ENC value\n"},
        RedactionCase{"a one-line key text is no block",
                      "set comment \"-----BEGIN ENCRYPTED PRIVATE KEY-----\"\nset x y\n",
                      "set comment \"-----BEGIN ENCRYPTED PRIVATE KEY-----\"\nset x y\n"}));

TEST(OnlySecretsDiffer, TellsReencryptedExportsFromChangedOnes) {
  const std::string night1 = "set hostname \"FW1\"\nset password ENC AAAA\n" + kKey;
  std::string night2 = "set hostname \"FW1\"\nset password ENC BBBBBB\n" + kKey;
  night2.replace(night2.find("p4q2"), 4, "zzzz");
  EXPECT_TRUE(orvlib::onlySecretsDiffer(night1, night2));
  EXPECT_FALSE(orvlib::onlySecretsDiffer(night1, night1));
  EXPECT_FALSE(
      orvlib::onlySecretsDiffer(night1, "set hostname \"FW2\"\nset password ENC BBBB\n" + kKey));
}

}  // namespace
