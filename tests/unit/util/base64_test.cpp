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
  // A bad character is reported at its own offset, counted with line breaks: in "QUJD\nQU*D" the
  // star is byte 7. A group cut short is reported at its first character, so "QUJDQQ" gives 4. A
  // missing second pad is reported at the end of the input, so "QQ=" gives 3, while "QQ=A" points
  // at the lone pad, 2.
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
    // Stops here on a mismatch, since the lines below read through both faults.
    ASSERT_EQ(decoded.fault.has_value(), c.fault.has_value());
    if (c.fault) {
      EXPECT_EQ(decoded.fault->offset, *c.fault);
      EXPECT_EQ(decoded.fault->text(),
                "illegal base64 data at input byte " + std::to_string(*c.fault));
    }
    // Given in pieces (cut anywhere, or one character at a time), the text
    // decodes to the same bytes and the same fault.
    std::vector<std::vector<std::string>> splits;
    // The cut runs from 0 up to and including the full length, so an empty first or last piece is
    // covered too.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      splits.push_back({c.input.substr(0, cut), c.input.substr(cut)});
    }
    // One more split with a piece per character. For the empty text it stays without pieces, so
    // finish is called on a stream that was never fed.
    splits.emplace_back();
    for (char ch : c.input) splits.back().emplace_back(1, ch);
    for (const auto& pieces : splits) {
      util::Base64StreamDecoder stream;
      std::string bytes;
      // Feeding goes on after a fault; later pieces must neither add bytes nor move the reported
      // offset.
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

struct Decoded {
  std::string bytes;
  std::optional<std::size_t> fault;
  bool operator==(const Decoded&) const = default;
};

Decoded decodeIn(std::string_view text, std::size_t step, util::Base64StreamDecoder::Path path) {
  util::Base64StreamDecoder stream(path);
  Decoded decoded;
  for (std::size_t at = 0; at < text.size(); at += step)
    stream.feed(text.substr(at, step), decoded.bytes);
  if (auto fault = stream.finish()) decoded.fault = fault->offset;
  return decoded;
}

// The wide path against the character-wise one, whole and in pieces that
// cut its blocks anywhere.
void expectPathsAgree(std::string_view text, const Decoded& expected) {
  for (std::size_t step : {text.size() + 1, std::size_t{1}, std::size_t{7}, std::size_t{33}}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(decodeIn(text, step, util::Base64StreamDecoder::Path::Scalar), expected);
    EXPECT_EQ(decodeIn(text, step, util::Base64StreamDecoder::Path::Wide), expected);
  }
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

TEST(Base64Test, WidePathTails) {
  // Every length of text around the block size, each padding, and a text
  // cut short (one to three characters of a last group).
  for (std::size_t size = 0; size <= 100; ++size) {
    SCOPED_TRACE(size);
    const std::string bytes = randomBytes(size, static_cast<unsigned>(size));
    const std::string text = base64Encode(bytes);
    expectPathsAgree(text, {bytes, std::nullopt});
    for (std::size_t cut = 1; cut <= 3 && cut <= text.size(); ++cut) {
      const std::string shorter = text.substr(0, text.size() - cut);
      if (shorter.find('=') != std::string::npos) {
        // Padding cut short: as the character-wise path judges it.
        expectPathsAgree(
            shorter, decodeIn(shorter, shorter.size(), util::Base64StreamDecoder::Path::Scalar));
        continue;
      }
      // The groups before the cut one stay; the fault names its start.
      const std::size_t groups = shorter.size() / 4;
      expectPathsAgree(shorter,
                       {bytes.substr(0, groups * 3),
                        shorter.size() % 4 == 0 ? std::nullopt : std::optional(groups * 4)});
    }
  }
}

TEST(Base64Test, WidePathEveryByteAtEveryPosition) {
  // Three blocks of 32 characters; each byte value in turn put at each
  // position of the first two.
  const std::string bytes = randomBytes(72, 36);
  const std::string text = base64Encode(bytes);
  ASSERT_EQ(text.size(), 96u);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    SCOPED_TRACE(value);
    for (std::size_t at = 0; at < 64; ++at) {
      SCOPED_TRACE(at);
      std::string changed = text;
      changed[at] = c;
      const Decoded reference =
          decodeIn(changed, changed.size(), util::Base64StreamDecoder::Path::Scalar);
      if (kAlphabet.find(c) != std::string_view::npos) {
        EXPECT_EQ(reference.fault, std::nullopt);
      } else if (c != '\n' && c != '\r' && c != '=') {
        // Faulty: the groups before it are kept.
        EXPECT_EQ(reference, (Decoded{bytes.substr(0, at / 4 * 3), at}));
      }
      expectPathsAgree(changed, reference);
    }
  }
  // A line break added anywhere changes nothing.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    std::string wrapped = text;
    wrapped.insert(at, at % 2 == 0 ? "\n" : "\r\n");
    expectPathsAgree(wrapped, {bytes, std::nullopt});
  }
}

TEST(Sha1Test, KnownDigests) {
  EXPECT_EQ(sha1Hex("").value(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1Hex("abc").value(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // In pieces, and again after a digest (the stream starts over).
  util::Sha1Stream stream;
  stream.update("a");
  // An empty piece must not disturb the running digest.
  stream.update("");
  stream.update("bc");
  EXPECT_EQ(stream.hexDigest().value(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Equal to the digest of the empty text above, which shows that nothing of "abc" is left.
  EXPECT_EQ(stream.hexDigest().value(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
