// The device records of a list, cut down to what a row reads before the
// parser sees them.
//
// A record is about 2.5 KB of which a row reads a tenth; parsing the rest
// token by token was most of a listing's own work. From the '[' of a device
// list to its ']', the filter writes out the list with only the members a row
// reads (the records, their "vdom" and "ha_slave" elements cut down the same
// way) and checks everything it leaves out as the parser would (see
// json_skim.hpp), so that an answer is JSON for the filter and the parser
// together exactly when it is JSON for the parser alone. What it writes out
// is handed to the parser unchanged, which judges it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvanelib/inventory/json_skim.hpp"
#include "orvanelib/inventory/record_keys.hpp"

namespace orvlib::devicelist {

class RecordsFilter {
 public:
  // Just after the list's '[' (already handed on), with the parser's depth
  // left inside it.
  void begin(std::size_t depthLeft);
  // Reads from p, appends what the parser is to see to `out`. Done: the
  // list's ']' was read and written, p is just after it.
  skim::Step feed(const char*& p, const char* end, std::string& out);

 private:
  enum class State : std::uint8_t {
    First,  // after '[' or '{'
    Next,   // after ','
    Colon,
    Value,
    After,  // after an element or a member
  };
  enum class Mode : std::uint8_t {
    Structure,
    Name,     // a member's name
    Skipped,  // a value no row reads
    Text,     // a value handed on: a text
    Nested,   // a value handed on: an object or array
    Scalar,   // a value handed on: anything else
  };
  static constexpr std::size_t kMaxFrames = 8;
  struct Frame {
    Role role;  // Records, Record, Vdoms, Vdom, Members or Member
    bool array;
    State state;
    bool wrote;  // a member or element was written out
    Key key;     // the member being read
    std::size_t depthLeft;
    std::uint64_t members;
  };

  skim::Step structure(const char*& p, const char* end, std::string& out);
  void wholeMembers(Frame& frame, const char*& p, const char* end, std::string& out);
  skim::Step element(const char*& p, std::string& out);
  skim::Step memberValue(const char*& p, const char* end, std::string& out);
  skim::Step open(Role role, bool array, const char*& p, std::string& out);
  skim::Step close(const char*& p, std::string& out);
  skim::Step handOn(const char*& p, std::string& out);
  void ended() {
    mode_ = Mode::Structure;
    frames_[depth_ - 1].state = State::After;
  }
  skim::Step text(const char*& p, const char* end, std::string& out);
  skim::Step nested(const char*& p, const char* end, std::string& out);
  skim::Step scalar(const char*& p, const char* end, std::string& out);

  Frame frames_[kMaxFrames];
  std::size_t depth_ = 0;
  Mode mode_ = Mode::Structure;
  skim::TextCheck name_;
  skim::ValueSkipper skipper_;
  // A value handed on: its nesting and whether a text or an escape is open.
  std::size_t nesting_ = 0;
  bool inText_ = false;
  bool escaped_ = false;
};

}  // namespace orvlib::devicelist
