// A device-list answer handed to its parser without the members of each
// device record that nothing reads.
//
// Most of a record (install history, meta fields, counters) is of no use to
// the reader, and a parser spends one event per token on it. The skim sits
// in front of the parser: inside an object the parser names (a record, or an
// element of one of its lists), a member whose name is not kept is checked
// here (its text, colon, value and the comma or brace after it) and left
// out; everything else goes to the parser as it came. A member is only left
// out when this check proves it is what the parser would accept; anything
// less plain (escapes, exponents, very long numbers, deep nesting) goes to
// the parser whole, so the parser's verdict on the answer stays the judge.
// The object's own punctuation between members is checked here exactly,
// since the parser no longer sees all of it.
//
// The answer may come in pieces of any size: a member is checked once it is
// whole (its start is kept until then, up to a bound; past it the member goes
// to the parser), and where the texts and brackets stand is carried across.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_blocks.hpp"

namespace orvlib {

// The members of an object that are read, by name (names without escapes).
class KeptNames {
 public:
  // The names must outlive this.
  KeptNames(std::initializer_list<std::string_view> names);
  bool has(std::string_view name) const {
    // Most names are not kept: their length and first letter tell.
    if (!name.empty() && name.size() < 32 &&
        ((firstLetters_[name.size()] >> (static_cast<unsigned char>(name[0]) & 31)) & 1) == 0) {
      return false;
    }
    for (const std::string_view kept : names_) {
      if (kept == name) return true;
    }
    return false;
  }

 private:
  std::uint32_t firstLetters_[32] = {};
  std::vector<std::string_view> names_;
};

class RecordSkim {
 public:
  class Target {
   public:
    virtual ~Target() = default;
    // Parses the next bytes of the answer; false once it is known not to be JSON.
    virtual bool take(std::string_view bytes) = 0;
    // Called when the last byte taken is a "{": the names kept of the object
    // it opened, or null when all of that object goes to the parser.
    virtual const KeptNames* opened() = 0;
  };

  explicit RecordSkim(Target& target) : target_(target) {}

  // Hands the target the next piece, less what is left out; false once the
  // answer is known not to be JSON (the target may not have said so).
  bool write(std::string_view piece);

 private:
  enum class Mode : unsigned char {
    Outside,  // in no object the target named: every byte goes on
    Member,   // in such an object, where a member (or its closing brace) starts
    Verbatim  // inside a member of such an object that goes on whole
  };
  struct Frame {
    const KeptNames* kept;
    std::size_t depth;  // containers open in the member around it, when in one
    bool afterBrace = true;
    bool passedMember = false;  // the target has seen a member of it
  };

  void run(const char* data, std::size_t size);
  std::size_t outside(std::size_t at);
  std::size_t verbatim(std::size_t at);
  std::size_t member(std::size_t at);
  std::size_t closeObject(std::size_t after);
  bool enter(std::size_t brace, std::size_t from);
  void markRuns();
  std::size_t flatRun(std::size_t at, const KeptNames* kept, bool& closed) const;
  std::size_t memberStart(std::size_t at, std::size_t event) const;
  bool isLiteral(std::size_t at) const;
  std::size_t skipValue(std::size_t at, unsigned nesting);
  std::size_t skipContainer(std::size_t at, unsigned nesting);
  std::size_t skipNumber(std::size_t at) const;
  std::size_t skipWs(std::size_t at) const;
  std::size_t nextStop(std::size_t at) const;
  std::size_t nextStructural(std::size_t at) const;
  std::size_t carryFrom(std::size_t at);
  std::size_t verbatimFrom(std::size_t key);
  std::size_t fail();
  void flush();

  Target& target_;
  Mode mode_ = Mode::Outside;
  std::vector<Frame> frames_;       // the objects the target named, innermost last
  util::json_blocks::State state_;  // at the end of the last piece
  std::size_t depth_ = 0;           // containers open inside a verbatim member
  bool failed_ = false;
  // The buffer being read and its masks.
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<util::json_blocks::Masks> masks_;
  // For each block: where runs of plain members stop, which of the stops
  // are the "}" ending such a run, and where names open and close (see
  // markRuns).
  std::vector<std::uint64_t> stops_, ends_, nameOpen_, nameClose_;
  std::string carry_;   // an unfinished member, from its name
  std::string joined_;  // the carried member and the start of the next piece
  std::string out_;     // what goes to the parser next
};

}  // namespace orvlib
