#include "orvanelib/inventory/record_filter.hpp"

#include <boost/json/object.hpp>

namespace orvlib::devicelist {

namespace {

using skim::Step;

const std::uint64_t kMaxMembers = boost::json::object::max_size();

// Where a value handed on that is neither a text nor a container ends.
bool endsScalar(char c) { return skim::isSpace(c) || c == ',' || c == '}' || c == ']'; }

// Where a value handed on ends, when that is in the piece; else nullptr.
const char* keptEnd(const char* p, const char* end) {
  const char c = *p;
  if (c == '"') {
    for (const char* q = p + 1; q < end; ++q) {
      if (*q == '\\') {
        ++q;
      } else if (*q == '"') {
        return q + 1;
      }
    }
    return nullptr;
  }
  if (c == '{' || c == '[') {
    std::size_t nesting = 0;
    bool inText = false;
    for (const char* q = p; q < end; ++q) {
      if (inText) {
        if (*q == '\\') {
          ++q;
        } else if (*q == '"') {
          inText = false;
        }
      } else if (*q == '"') {
        inText = true;
      } else if (*q == '{' || *q == '[') {
        ++nesting;
      } else if ((*q == '}' || *q == ']') && --nesting == 0) {
        return q + 1;
      }
    }
    return nullptr;
  }
  for (const char* q = p; q < end; ++q) {
    if (endsScalar(*q)) return q;
  }
  return nullptr;
}

Role elementRole(Role list) {
  switch (list) {
    case Role::Records:
      return Role::Record;
    case Role::Vdoms:
      return Role::Vdom;
    default:
      return Role::Member;
  }
}

}  // namespace

void RecordsFilter::begin(std::size_t depthLeft) {
  depth_ = 1;
  frames_[0] = Frame{Role::Records, true, State::First, false, Key::None, depthLeft, 0};
  mode_ = Mode::Structure;
}

Step RecordsFilter::feed(const char*& p, const char* end, std::string& out) {
  while (p < end) {
    Step step = Step::More;
    switch (mode_) {
      case Mode::Structure:
        step = structure(p, end, out);
        break;
      case Mode::Name: {
        step = name_.feed(p, end);
        if (step != Step::Done) break;
        Frame& frame = frames_[depth_ - 1];
        frame.key = keyOf(frame.role, name_.decoded());
        frame.state = State::Colon;
        mode_ = Mode::Structure;
        step = Step::More;
        break;
      }
      case Mode::Skipped:
        step = skipper_.feed(p, end);
        if (step == Step::Done) {
          ended();
          step = Step::More;
        }
        break;
      case Mode::Text:
        step = text(p, end, out);
        break;
      case Mode::Nested:
        step = nested(p, end, out);
        break;
      case Mode::Scalar:
        step = scalar(p, end, out);
        break;
    }
    if (step != Step::More) return step;
  }
  return Step::More;
}

// As many whole members of an object as the piece holds, by the quick
// checks. Anything else (a member cut by the piece's end, a name with an
// escape, a list that is cut down in turn, a fault) is left where it starts
// for the checks that keep state.
void RecordsFilter::wholeMembers(Frame& frame, const char*& p, const char* end, std::string& out) {
  for (;;) {
    const char* q = p;
    if (frame.state == State::After) {
      q = skim::skipSpace(q, end);
      if (q == end || *q != ',') return;
      ++q;
    } else if (frame.state != State::First && frame.state != State::Next) {
      return;
    }
    q = skim::skipSpace(q, end);
    if (q == end || *q != '"') return;
    const char* nameEnd = skim::plainRun(q + 1, end);
    if (nameEnd == end || *nameEnd != '"') return;
    const std::string_view name(q + 1, static_cast<std::size_t>(nameEnd - q - 1));
    q = skim::skipSpace(nameEnd + 1, end);
    if (q == end || *q != ':') return;
    q = skim::skipSpace(q + 1, end);
    if (q == end || frame.members >= kMaxMembers) return;
    const Key key = keyOf(frame.role, name);
    if (key == Key::None) {
      // Most values are texts: those are checked here.
      const skim::Whole value =
          *q == '"' ? skim::wholeText(q + 1, end) : skim::wholeValue(q, end, frame.depthLeft);
      if (value.step != Step::Done) return;
      q = value.end;
    } else {
      if (*q == '[' && frame.role == Role::Record && (key == Key::Vdom || key == Key::HaSlave))
        return;
      const char* valueEnd = keptEnd(q, end);
      if (valueEnd == nullptr) return;
      if (frame.wrote) out += ',';
      frame.wrote = true;
      out += '"';
      out.append(name);
      out += "\":";
      out.append(q, valueEnd);
      q = valueEnd;
    }
    ++frame.members;
    frame.state = State::After;
    p = q;
  }
}

Step RecordsFilter::structure(const char*& p, const char* end, std::string& out) {
  Frame& frame = frames_[depth_ - 1];
  if (!frame.array) wholeMembers(frame, p, end, out);
  p = skim::skipSpace(p, end);
  if (p == end) return Step::More;
  const char c = *p;
  const char closing = frame.array ? ']' : '}';
  switch (frame.state) {
    case State::First:
      if (c == closing) return close(p, out);
      [[fallthrough]];
    case State::Next:
      if (frame.array) return element(p, out);
      if (c != '"' || ++frame.members > kMaxMembers) return Step::Error;
      ++p;
      name_.begin(true);
      mode_ = Mode::Name;
      return Step::More;
    case State::Colon:
      if (c != ':') return Step::Error;
      ++p;
      frame.state = State::Value;
      return Step::More;
    case State::Value:
      return memberValue(p, end, out);
    case State::After:
      if (c == closing) return close(p, out);
      if (c != ',') return Step::Error;
      ++p;
      frame.state = State::Next;
      return Step::More;
  }
  return Step::Error;
}

// An element of a list: an object is cut down, anything else handed on.
Step RecordsFilter::element(const char*& p, std::string& out) {
  Frame& frame = frames_[depth_ - 1];
  if (frame.wrote) out += ',';
  frame.wrote = true;
  frame.state = State::After;
  if (*p == '{') return open(elementRole(frame.role), false, p, out);
  return handOn(p, out);
}

// A member's value: passed over when no row reads it.
Step RecordsFilter::memberValue(const char*& p, const char*, std::string& out) {
  Frame& frame = frames_[depth_ - 1];
  frame.state = State::After;
  if (frame.key == Key::None) {
    skipper_.begin(frame.depthLeft);
    mode_ = Mode::Skipped;
    return Step::More;
  }
  if (frame.wrote) out += ',';
  frame.wrote = true;
  out += '"';
  out += name_.decoded();
  out += "\":";
  if (*p == '[' && frame.role == Role::Record &&
      (frame.key == Key::Vdom || frame.key == Key::HaSlave)) {
    return open(frame.key == Key::Vdom ? Role::Vdoms : Role::Members, true, p, out);
  }
  return handOn(p, out);
}

Step RecordsFilter::open(Role role, bool array, const char*& p, std::string& out) {
  const Frame& parent = frames_[depth_ - 1];
  // Too deep for the parser (which would refuse it the same).
  if (parent.depthLeft == 0 || depth_ == kMaxFrames) return Step::Error;
  frames_[depth_] = Frame{role, array, State::First, false, Key::None, parent.depthLeft - 1, 0};
  ++depth_;
  out += *p++;
  return Step::More;
}

Step RecordsFilter::close(const char*& p, std::string& out) {
  out += *p++;
  --depth_;
  return depth_ == 0 ? Step::Done : Step::More;
}

Step RecordsFilter::handOn(const char*& p, std::string& out) {
  const char c = *p;
  if (c == '"') {
    out += *p++;
    escaped_ = false;
    mode_ = Mode::Text;
  } else if (c == '{' || c == '[') {
    out += *p++;
    nesting_ = 1;
    inText_ = false;
    escaped_ = false;
    mode_ = Mode::Nested;
  } else {
    mode_ = Mode::Scalar;
  }
  return Step::More;
}

// The value's bytes go out as they are: the parser judges them.
Step RecordsFilter::text(const char*& p, const char* end, std::string& out) {
  const char* q = p;
  while (q < end) {
    const char c = *q++;
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      out.append(p, q);
      p = q;
      ended();
      return Step::More;
    }
  }
  out.append(p, q);
  p = q;
  return Step::More;
}

Step RecordsFilter::nested(const char*& p, const char* end, std::string& out) {
  const char* q = p;
  while (q < end) {
    const char c = *q++;
    if (inText_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inText_ = false;
      }
    } else if (c == '"') {
      inText_ = true;
    } else if (c == '{' || c == '[') {
      ++nesting_;
    } else if ((c == '}' || c == ']') && --nesting_ == 0) {
      out.append(p, q);
      p = q;
      ended();
      return Step::More;
    }
  }
  out.append(p, q);
  p = q;
  return Step::More;
}

Step RecordsFilter::scalar(const char*& p, const char* end, std::string& out) {
  const char* q = p;
  while (q < end && !endsScalar(*q)) ++q;
  out.append(p, q);
  p = q;
  if (q < end) ended();
  return Step::More;
}

}  // namespace orvlib::devicelist
