#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/codec.hpp"
#include "util/sha1.hpp"

namespace {

using testing_support::base64Decode;
using testing_support::base64Encode;
using testing_support::sha1Hex;

struct DecodeCase {
  const char* name;
  std::string input;
  std::string bytes;            // what is kept
  std::optional<size_t> fault;  // offset reported
};

TEST(Base64Test, DecodeTable) {
  const DecodeCase cases[] = {
      {"empty", "", "", std::nullopt},
      {"one group", "QUJD", "ABC", std::nullopt},
      {"two pads", "QQ==", "A", std::nullopt},
      {"one pad", "QUI=", "AB", std::nullopt},
      {"full alphabet", "+/+/", "\xfb\xff\xbf", std::nullopt},
      {"line feeds everywhere", "Q\nU\nJ\nD\nQQ\n=\n=\n", "ABCA", std::nullopt},
      {"crlf lines", "QUJD\r\nQUJD\r\n", "ABCABC", std::nullopt},
      {"only line breaks", "\n\r\n", "", std::nullopt},
      // Faults keep the complete groups before the faulty one.
      {"bad character in second group", "QUJDQU*D", "ABC", 6},
      {"bad character in first group", "Q*JDQUJD", "", 1},
      {"group cut short", "QUJDQQ", "ABC", 4},
      {"single trailing character", "QUJDQ", "ABC", 4},
      {"offset counts line breaks", "QUJD\nQU*D", "ABC", 7},
      {"padding first", "=QUJ", "", 0},
      {"padding too early", "Q===", "", 1},
      {"one pad where two are needed", "QQ=", "", 3},
      {"pad then data", "QQ=A", "", 2},
      {"data after padding", "QQ==QUJD", "A", 4},
      {"blank is not ignored", "QUJD QUJD", "ABC", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = base64Decode(c.input);
    EXPECT_EQ(decoded.bytes, c.bytes);
    ASSERT_EQ(decoded.fault.has_value(), c.fault.has_value());
    if (c.fault) {
      EXPECT_EQ(decoded.fault->offset, *c.fault);
      EXPECT_EQ(decoded.fault->text(),
                "illegal base64 data at input byte " + std::to_string(*c.fault));
    }
    // Given in pieces (cut anywhere, or one character at a time), the text
    // decodes to the same bytes and the same fault.
    std::vector<std::vector<std::string>> splits;
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      splits.push_back({c.input.substr(0, cut), c.input.substr(cut)});
    }
    splits.emplace_back();
    for (char ch : c.input) splits.back().emplace_back(1, ch);
    for (const auto& pieces : splits) {
      util::Base64StreamDecoder stream;
      std::string bytes;
      for (const auto& piece : pieces) stream.feed(piece, bytes);
      EXPECT_EQ(bytes, c.bytes) << pieces.size();
      auto fault = stream.finish();
      ASSERT_EQ(fault.has_value(), c.fault.has_value()) << pieces.size();
      if (c.fault) {
        EXPECT_EQ(fault->offset, *c.fault) << pieces.size();
      }
    }
  }
}

TEST(Base64Test, RoundTripWithWrappedLines) {
  std::mt19937 random(7);
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 57u, 1000u, 65537u}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    std::string encoded = base64Encode(bytes);
    EXPECT_EQ(encoded.size(), (size + 2) / 3 * 4);
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\n";
    // In pieces of an odd size, appended after bytes already held.
    util::Base64StreamDecoder stream;
    std::string streamed = "held";
    for (std::size_t i = 0; i < wrapped.size(); i += 1001)
      stream.feed(wrapped.substr(i, 1001), streamed);
    EXPECT_FALSE(stream.finish().has_value());
    EXPECT_EQ(streamed, "held" + bytes) << size;
    const auto whole = base64Decode(encoded);
    EXPECT_FALSE(whole.fault.has_value());
    EXPECT_EQ(whole.bytes, bytes) << size;
  }
}

TEST(Sha1Test, KnownDigests) {
  EXPECT_EQ(sha1Hex("").value(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1Hex("abc").value(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // In pieces, and again after a digest (the stream starts over).
  util::Sha1Stream stream;
  stream.update("a");
  stream.update("");
  stream.update("bc");
  EXPECT_EQ(stream.hexDigest().value(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(stream.hexDigest().value(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
