// Base64 in the standard alphabet with padding (RFC 4648 section 4).
//
// Decoding ignores line feeds and carriage returns anywhere in the input, so
// MIME-style wrapped text decodes like the unwrapped form. Trailing bits of
// the last group are not checked. On a fault the decoder keeps the bytes of
// every complete four-character group before the faulty group and reports
// the fault with the offset of the offending character in the original input
// (line breaks included), worded "illegal base64 data at input byte N".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

struct Base64Fault {
  std::size_t offset;  // byte offset in the input
  std::string text() const;
};

// Decodes text given piece by piece, with the same result however the text
// is cut: the same bytes (those of the groups before a fault) and the same
// fault offset. Input after a fault is ignored. Long runs of alphabet
// characters go 32 at a time where the processor allows it (Wide); the
// character-wise path (Scalar) gives the same results and is the reference
// the tests hold the wide one to.
class Base64StreamDecoder {
 public:
  enum class Path { Wide, Scalar };
  explicit Base64StreamDecoder(Path path = Path::Wide) : wide_(path == Path::Wide) {}

  // Appends the bytes decoded from `piece` to `out`.
  void feed(std::string_view piece, std::string& out);
  // Takes the alphabet characters at the start of `piece` (up to the first
  // other character), as feed would take that part alone; returns how many
  // it took (none after padding or a fault). For a caller that finds where
  // the text ends itself: what comes after the run is its business.
  std::size_t feedRun(std::string_view piece, std::string& out);
  // The end of the text: the fault, if any.
  std::optional<Base64Fault> finish() const;
  // Starts over for a new text.
  void reset() { *this = Base64StreamDecoder{wide_ ? Path::Wide : Path::Scalar}; }

 private:
  enum class Phase { Data, SecondPad, AfterPad, Failed };
  // Both return the end of what they wrote at `out`.
  char* decodeInto(std::string_view piece, char* out);
  char* decodeGroups(const char* data, std::size_t len, std::size_t& i, char* out);
  char* feedOne(char c, char* out);
  void failAt(std::size_t offset);

  bool wide_;
  Phase phase_ = Phase::Data;
  unsigned char group_[4] = {0, 0, 0, 0};
  std::size_t filled_ = 0;    // characters of the current group
  std::size_t position_ = 0;  // input offset of the next character
  std::size_t faultAt_ = 0;
};

}  // namespace util
