// A device-list answer handed to its parser without the members of each
// device record that nothing reads.
//
// Most of a record (install history, meta fields, counters) is of no use to
// the reader, and a parser spends one event per token on it. The skim sits
// in front of the parser: inside a record, a member whose name is not kept
// is checked here (its text, colon, value and the comma or brace after it)
// and left out; everything else goes to the parser as it came. A member is
// only left out when this check proves it is what the parser would accept;
// anything less plain (escapes, exponents, very long numbers, deep nesting)
// goes to the parser whole, so the parser's verdict on the answer stays
// the judge. The record's own punctuation between members is checked here
// exactly, since the parser no longer sees it.
//
// The answer may come in pieces of any size: a member is checked once it is
// whole (its start is kept until then, up to a bound; past it the member goes
// to the parser), and where the texts and brackets stand is carried across.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_blocks.hpp"

namespace orvlib {

class RecordSkim {
 public:
  class Target {
   public:
    virtual ~Target() = default;
    // Parses the next bytes of the answer; false once it is known not to be JSON.
    virtual bool take(std::string_view bytes) = 0;
    // Whether the last byte taken, a "{", opened a device record.
    virtual bool openedRecord() = 0;
  };
  // Whether a record's member of this name is read (names without escapes).
  using Kept = bool (*)(std::string_view name);

  RecordSkim(Target& target, Kept kept) : target_(target), kept_(kept) {}

  // Hands the target the next piece, less what is left out; false once the
  // answer is known not to be JSON (the target may not have said so).
  bool write(std::string_view piece);

 private:
  enum class Mode : unsigned char {
    Outside,  // not in a record: every byte goes on
    Member,   // in a record, where a member (or its closing brace) starts
    Verbatim  // inside a record's member that goes on whole
  };

  void run(const char* data, std::size_t size);
  std::size_t outside(std::size_t at);
  std::size_t verbatim(std::size_t at);
  std::size_t member(std::size_t at);
  std::size_t skipValue(std::size_t at, unsigned nesting) const;
  std::size_t skipNumber(std::size_t at) const;
  std::size_t skipWs(std::size_t at) const;
  std::size_t stringEnd(std::size_t quote) const;
  bool anySpecial(std::size_t from, std::size_t to) const;
  std::size_t nextStructural(std::size_t at) const;
  std::size_t carryFrom(std::size_t at);
  std::size_t verbatimFrom(std::size_t key);
  std::size_t fail();
  void flush();

  Target& target_;
  Kept kept_;
  Mode mode_ = Mode::Outside;
  util::json_blocks::State state_;  // at the end of the last piece
  std::size_t depth_ = 0;           // containers open inside a verbatim member
  bool afterBrace_ = false;         // a member start right after the record's "{"
  bool passedMember_ = false;       // the parser has seen a member of this record
  bool failed_ = false;
  // The buffer being read and its masks.
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<util::json_blocks::Masks> masks_;
  std::string carry_;   // an unfinished member, from its name
  std::string joined_;  // the carried member and the start of the next piece
  std::string out_;     // what goes to the parser next
};

}  // namespace orvlib
