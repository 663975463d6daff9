#include "orvanelib/inventory/record_filter.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <string>
#include <vector>

namespace orvlib {

namespace json = boost::json;

namespace {

// Where a container sits in the answer.
enum class Role { Other, Root, Results, Result, Records, Record };

// boost::json's own tree-building handler, less the record members not
// wanted: their keys and values never reach the value stack.
class Handler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit Handler(std::span<const std::string_view> members) : members_(members) {}

  json::value_stack stack;

  void reset() {
    frames_.clear();
    key_.clear();
    skipNext_ = false;
    skipDepth_ = 0;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return begin(true); }
  bool on_object_end(std::size_t, json::error_code&) { return end(true); }
  bool on_array_begin(json::error_code&) { return begin(false); }
  bool on_array_end(std::size_t, json::error_code&) { return end(false); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ > 0) return true;
    key_.append(s.data(), s.size());
    Frame& frame = frames_.back();
    if (frame.role == Role::Record &&
        std::find(members_.begin(), members_.end(), std::string_view(key_)) == members_.end()) {
      skipNext_ = true;
    } else {
      stack.push_key(key_);
      ++frame.count;
      frame.key = key_;
    }
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skipping()) stack.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    return scalar([&] { stack.push_string(s); });
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    return scalar([&] { stack.push_int64(i); });
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    return scalar([&] { stack.push_uint64(u); });
  }
  bool on_double(double d, json::string_view, json::error_code&) {
    return scalar([&] { stack.push_double(d); });
  }
  bool on_bool(bool b, json::error_code&) {
    return scalar([&] { stack.push_bool(b); });
  }
  bool on_null(json::error_code&) {
    return scalar([&] { stack.push_null(); });
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    Role role;
    bool object;
    std::size_t count = 0;  // members or elements kept
    std::string key;        // the last member's key (objects)
  };

  // Inside a value left out, or at its start.
  bool skipping() const { return skipDepth_ > 0 || skipNext_; }

  // A kept value complete: an element more for an array (an object's
  // members are counted by their keys).
  void counted() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().count;
  }

  Role childRole(bool object) const {
    if (frames_.empty()) return object ? Role::Root : Role::Other;
    const Frame& parent = frames_.back();
    if (object) {
      if (parent.role == Role::Results) return Role::Result;
      if (parent.role == Role::Records) return Role::Record;
      return Role::Other;
    }
    if (parent.role == Role::Root && parent.key == "result") return Role::Results;
    if (parent.role == Role::Result && parent.key == "data") return Role::Records;
    return Role::Other;
  }

  bool begin(bool object) {
    if (skipDepth_ > 0 || skipNext_) {
      skipNext_ = false;
      ++skipDepth_;
      return true;
    }
    frames_.push_back({childRole(object), object, 0, {}});
    return true;
  }

  bool end(bool object) {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    const std::size_t count = frames_.back().count;
    frames_.pop_back();
    if (object) {
      stack.push_object(count);
    } else {
      stack.push_array(count);
    }
    counted();
    return true;
  }

  template <typename Push>
  bool scalar(Push push) {
    if (skipDepth_ > 0) return true;
    if (skipNext_) {
      skipNext_ = false;
      return true;
    }
    push();
    counted();
    return true;
  }

  std::span<const std::string_view> members_;
  std::vector<Frame> frames_;
  std::string key_;  // the pieces of the key being read
  bool skipNext_ = false;
  std::size_t skipDepth_ = 0;
};

json::parse_options parseOptions() {
  // Bytes that are not UTF-8 inside a text are kept as they are: a device
  // name is used, not judged.
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  return options;
}

}  // namespace

struct FilteredListParser::Parse {
  explicit Parse(std::span<const std::string_view> members) : parser(parseOptions(), members) {}
  json::basic_parser<Handler> parser;
  bool failed = false;
};

FilteredListParser::FilteredListParser(std::span<const std::string_view> members)
    : parse_(std::make_unique<Parse>(members)) {
  reset();
}

FilteredListParser::~FilteredListParser() = default;

void FilteredListParser::reset() {
  parse_->parser.reset();
  parse_->parser.handler().reset();
  parse_->parser.handler().stack.reset(json::make_shared_resource<json::monotonic_resource>());
  parse_->failed = false;
}

bool FilteredListParser::write(std::string_view piece) {
  if (parse_->failed) return false;
  json::error_code ec;
  const std::size_t used = parse_->parser.write_some(true, piece.data(), piece.size(), ec);
  if (!ec && used < piece.size()) ec = json::error::extra_data;
  if (ec) parse_->failed = true;
  return !parse_->failed;
}

json::value FilteredListParser::finish() {
  if (parse_->failed) return json::value(nullptr);
  json::error_code ec;
  parse_->parser.write_some(false, nullptr, 0, ec);
  if (ec || !parse_->parser.done()) return json::value(nullptr);
  return parse_->parser.handler().stack.release();
}

}  // namespace orvlib
