#include "orvanelib/inventory/device_list.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include "orvanelib/transport/envelope.hpp"

namespace orvlib {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Where a container sits. The answer outside the device list is small and
// is copied into a skeleton tree, so that the verdict and the choice of the
// list (duplicate members: the last wins) are made by the same code as for a
// parsed answer; the list itself stands in the skeleton as [its number].
enum class Role : std::uint8_t {
  Document,     // no container yet
  TopObject,    // the answer object
  Results,      // its "result"
  FirstResult,  // the first element of "result"
  Plain,        // elsewhere outside the list
  Records,      // the "data" list of the first result
  Record,       // one device record
  Flags,
  Vdoms,
  Vdom,
  Members,  // "ha_slave"
  Member,
  Skip,  // a value passed over: no frame, only the depth inside it is counted
};

bool inSkeleton(Role role) { return role <= Role::Plain; }

// The members that matter, by where they are.
enum class Key : std::uint8_t {
  None,
  Result,
  Data,
  Name,
  Platform,
  Sn,
  Ip,
  OsVer,
  Mr,
  Patch,
  Build,
  HaGroup,
  ConnStatus,
  Flags,
  Vdom,
  HaSlave,
  Role,
};

struct Frame {
  Role role;
  bool isArray = false;
  Key key = Key::None;    // the member being read, in an object
  std::size_t count = 0;  // elements seen, in an array
};

// Whether `name` is `text`, for a name already known to be as long: a
// comparison of fixed size, which compiles to a few loads.
template <std::size_t N>
bool sameAs(std::string_view name, const char (&text)[N]) {
  return std::memcmp(name.data(), text, N - 1) == 0;
}

// Letters as bits, 'a' first.
constexpr std::uint32_t letters(std::string_view set) {
  std::uint32_t bits = 0;
  for (const char c : set) bits |= std::uint32_t{1} << (c - 'a');
  return bits;
}

// Whether a record's member can be one a row reads, by its length and first
// letter: a table look-up in place of the switch below, whose jump the
// dozens of other names in every record would mislead.
inline bool mayBeRecordKey(std::string_view name) {
  static constexpr std::uint32_t kFirstLetters[16] = {0,
                                                      0,
                                                      letters("ims"),
                                                      0,
                                                      letters("nv"),
                                                      letters("bfp"),
                                                      letters("o"),
                                                      0,
                                                      letters("h"),
                                                      0,
                                                      0,
                                                      letters("c"),
                                                      letters("p"),
                                                      letters("h"),
                                                      0,
                                                      0};
  const std::size_t size = name.size() < 16 ? name.size() : 0;
  const unsigned letter = size != 0 ? static_cast<unsigned char>(name[0]) - 'a' : 31;
  return (kFirstLetters[size] >> (letter & 31)) & 1;
}

// A record's member by its name, looked up by length first: a record has
// dozens of members and most are of no use to a row.
inline Key recordKeyOf(std::string_view name) {
  if (!mayBeRecordKey(name)) return Key::None;
  switch (name.size()) {
    case 2:
      if (sameAs(name, "sn")) return Key::Sn;
      if (sameAs(name, "ip")) return Key::Ip;
      return sameAs(name, "mr") ? Key::Mr : Key::None;
    case 4:
      if (sameAs(name, "name")) return Key::Name;
      return sameAs(name, "vdom") ? Key::Vdom : Key::None;
    case 5:
      if (sameAs(name, "patch")) return Key::Patch;
      if (sameAs(name, "build")) return Key::Build;
      return sameAs(name, "flags") ? Key::Flags : Key::None;
    case 6:
      return sameAs(name, "os_ver") ? Key::OsVer : Key::None;
    case 8:
      return sameAs(name, "ha_slave") ? Key::HaSlave : Key::None;
    case 11:
      return sameAs(name, "conn_status") ? Key::ConnStatus : Key::None;
    case 12:
      return sameAs(name, "platform_str") ? Key::Platform : Key::None;
    case 13:
      return sameAs(name, "ha_group_name") ? Key::HaGroup : Key::None;
    default:
      return Key::None;
  }
}

inline Key keyOf(Role role, std::string_view name) {
  if (role == Role::Record) return recordKeyOf(name);
  switch (role) {
    case Role::TopObject:
      return name == "result" ? Key::Result : Key::None;
    case Role::FirstResult:
      return name == "data" ? Key::Data : Key::None;
    case Role::Vdom:
      return name == "name" ? Key::Name : Key::None;
    case Role::Member:
      if (name == "role") return Key::Role;
      return name == "sn" ? Key::Sn : Key::None;
    default:
      return Key::None;
  }
}

// One scalar as a row sees it.
struct Scalar {
  const std::string_view* text = nullptr;  // a string
  std::optional<double> number;
};

// The last value of each member a row uses.
struct RecordState {
  std::optional<std::string> name, platform, sn, ip, osVer, haGroup, connStatus;
  std::optional<double> mr, patch;
  std::variant<std::monostate, double, std::string> build;
  bool vdomEnabled = false;
  std::size_t vdomCount = 0;
  std::string vdomList;
  std::vector<std::string> memberSns;
  // The element of "vdom" or "ha_slave" being read.
  std::optional<std::string> elementName, elementSn;
  bool elementIsSlave = false;

  std::optional<std::string>* text(Key key) {
    switch (key) {
      case Key::Name:
        return &name;
      case Key::Platform:
        return &platform;
      case Key::Sn:
        return &sn;
      case Key::Ip:
        return &ip;
      case Key::OsVer:
        return &osVer;
      case Key::HaGroup:
        return &haGroup;
      case Key::ConnStatus:
        return &connStatus;
      default:
        return nullptr;
    }
  }

  // Into the string already there, if any: no temporary on the way.
  static void setText(std::optional<std::string>& field, const std::string_view* text) {
    if (text == nullptr) {
      field.reset();
    } else if (field) {
      field->assign(*text);
    } else {
      field.emplace(*text);
    }
  }

  // A new value for `key` replaces whatever an earlier one left.
  void assign(Key key, const Scalar& value) {
    if (auto* field = text(key)) {
      setText(*field, value.text);
      return;
    }
    switch (key) {
      case Key::Mr:
        mr = value.number;
        break;
      case Key::Patch:
        patch = value.number;
        break;
      case Key::Build:
        if (value.number) {
          build = *value.number;
        } else if (value.text) {
          build = std::string(*value.text);
        } else {
          build = std::monostate{};
        }
        break;
      case Key::Flags:
        vdomEnabled = value.text && *value.text == "vdom_enabled";
        break;
      case Key::Vdom:
        vdomCount = 0;
        vdomList.clear();
        break;
      case Key::HaSlave:
        memberSns.clear();
        break;
      default:
        break;
    }
  }

  DeviceRow row(std::string_view adom) {
    DeviceRow row;
    row.name = std::move(name).value_or("");
    row.platform = std::move(platform).value_or("");
    row.sn = std::move(sn).value_or("");
    row.ip = std::move(ip).value_or("");
    row.adom = std::string(adom);
    if (osVer && mr) row.version = versionText(*osVer, *mr, patch);
    row.build = std::move(build);
    row.master = !(haGroup && haGroup->empty());
    row.haName = std::move(haGroup).value_or("");
    row.connStatus = std::move(connStatus).value_or("");
    row.vdomEnabled = vdomEnabled;
    if (vdomEnabled) {
      row.vdomCount = vdomCount;
      row.vdomList = std::move(vdomList);
    }
    if (row.master) row.memberSns = std::move(memberSns);
    return row;
  }
};

// A text longer than this keeps only its start (and its last piece): no
// member a row or the verdict uses is anywhere near it, and a server that
// sends one endless text must not make the reader hold it.
constexpr std::size_t kKeptTextBytes = std::size_t{1} << 20;

class ListHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  explicit ListHandler(std::string_view adom) : adom_(adom) { skeleton_.reset(); }

  boost::json::value skeleton() { return skeleton_.release(); }
  // Room for the records an answer of `bytes` holds at a typical record's
  // size, so that the list does not move its rows as it grows; bounded, as
  // the announced length is only a hint.
  void expect(std::uint64_t bytes) {
    constexpr std::uint64_t kTypicalRecordBytes = 2048;
    constexpr std::uint64_t kMostReserved = 4096;
    expectedRecords_ =
        static_cast<std::size_t>(std::min(bytes / kTypicalRecordBytes, kMostReserved));
  }
  std::vector<std::vector<std::optional<DeviceRow>>>& lists() { return lists_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return open(false); }
  bool on_array_begin(error_code&) { return open(true); }
  bool on_object_end(std::size_t n, error_code&) { return close(n); }
  bool on_array_end(std::size_t n, error_code&) { return close(n); }

  // Most of a record is of no use to a row: everything inside a value that
  // is passed over costs no more than a test.
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (skipping_ || part_.size() >= kKeptTextBytes) return true;
    if (inSkeleton(top().role)) skeleton_.push_chars(s);
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (skipping_) return true;
    Frame& frame = top();
    // A record's member name in one piece, by far the most frequent key.
    if (frame.role == Role::Record && part_.empty()) {
      frame.key = recordKeyOf({s.data(), s.size()});
      return true;
    }
    if (inSkeleton(frame.role)) skeleton_.push_key(s);
    frame.key = keyOf(frame.role, whole(s));
    part_.clear();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (unused() || part_.size() >= kKeptTextBytes) return true;
    if (inSkeleton(top().role)) skeleton_.push_chars(s);
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (unused()) return true;
    if (inSkeleton(top().role)) skeleton_.push_string(s);
    const std::string_view text = whole(s);
    scalar(Scalar{&text, std::nullopt});
    part_.clear();
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    if (unused()) return true;
    if (inSkeleton(top().role)) skeleton_.push_int64(i);
    scalar(Scalar{nullptr, static_cast<double>(i)});
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    if (unused()) return true;
    if (inSkeleton(top().role)) skeleton_.push_uint64(u);
    scalar(Scalar{nullptr, static_cast<double>(u)});
    return true;
  }
  bool on_double(double d, string_view, error_code&) {
    if (unused()) return true;
    if (inSkeleton(top().role)) skeleton_.push_double(d);
    scalar(Scalar{nullptr, d});
    return true;
  }
  bool on_bool(bool b, error_code&) {
    if (unused()) return true;
    if (inSkeleton(top().role)) skeleton_.push_bool(b);
    scalar(Scalar{});
    return true;
  }
  bool on_null(error_code&) {
    if (unused()) return true;
    if (inSkeleton(top().role)) skeleton_.push_null();
    scalar(Scalar{});
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  Frame& top() { return frames_.back(); }

  // A scalar here changes nothing: inside a passed-over value, or the value
  // of a record member a row does not use.
  bool unused() {
    if (skipping_) return true;
    const Frame& frame = top();
    return frame.role == Role::Record && frame.key == Key::None;
  }

  // A text that may have come in parts.
  std::string_view whole(string_view last) {
    if (part_.empty()) return {last.data(), last.size()};
    part_.append(last.data(), last.size());
    return part_;
  }

  // What a new element does to the array holding it, and which role a
  // container in that place has.
  Role element(bool container, bool isArray) {
    Frame& parent = top();
    const std::size_t index = parent.count++;
    switch (parent.role) {
      case Role::Document:
        return container && !isArray ? Role::TopObject : Role::Plain;
      case Role::TopObject:
        return parent.key == Key::Result && isArray ? Role::Results : Role::Plain;
      case Role::Results:
        return index == 0 && container && !isArray ? Role::FirstResult : Role::Plain;
      case Role::FirstResult:
        return parent.key == Key::Data && isArray ? Role::Records : Role::Plain;
      case Role::Plain:
        return Role::Plain;
      case Role::Records:
        if (container && !isArray) {
          record_ = RecordState{};
          return Role::Record;
        }
        lists_.back().emplace_back();  // not an object: no row
        return Role::Skip;
      case Role::Record:
        if (parent.key == Key::None) return Role::Skip;  // most members: no use to a row
        // A scalar is assigned by scalar() right after: only a container
        // clears what an earlier value left.
        if (!container) return Role::Skip;
        record_.assign(parent.key, Scalar{});
        if (isArray && parent.key == Key::Flags) return Role::Flags;
        if (isArray && parent.key == Key::Vdom) return Role::Vdoms;
        if (isArray && parent.key == Key::HaSlave) return Role::Members;
        return Role::Skip;
      case Role::Vdoms:
        ++record_.vdomCount;
        record_.elementName.reset();
        return container && !isArray ? Role::Vdom : Role::Skip;
      case Role::Members:
        record_.elementSn.reset();
        record_.elementIsSlave = false;
        return container && !isArray ? Role::Member : Role::Skip;
      case Role::Vdom:
        if (parent.key == Key::Name) record_.elementName.reset();
        return Role::Skip;
      case Role::Member:
        if (parent.key == Key::Sn) record_.elementSn.reset();
        if (parent.key == Key::Role) record_.elementIsSlave = false;
        return Role::Skip;
      case Role::Flags:
      case Role::Skip:
        return Role::Skip;
    }
    return Role::Skip;
  }

  bool open(bool isArray) {
    if (skipping_) {
      ++skipping_;
      return true;
    }
    const Role role = element(true, isArray);
    if (role == Role::Skip) {
      skipping_ = 1;
      return true;
    }
    if (role == Role::Records) {
      // Only the first list: an answer that repeats "data" gets no more room.
      const std::size_t room = lists_.empty() ? expectedRecords_ : 0;
      lists_.emplace_back().reserve(room);
    }
    frames_.push_back(Frame{role, isArray});
    return true;
  }

  bool close(std::size_t n) {
    if (skipping_) {
      --skipping_;
      return true;
    }
    const Frame frame = top();
    frames_.pop_back();
    switch (frame.role) {
      case Role::Records:
        skeleton_.push_int64(static_cast<std::int64_t>(lists_.size() - 1));
        skeleton_.push_array(1);
        break;
      case Role::Record:
        lists_.back().emplace_back(record_.row(adom_));
        break;
      case Role::Vdom:
        if (record_.elementName) {
          if (!record_.vdomList.empty()) record_.vdomList += ' ';
          record_.vdomList += *record_.elementName;
        }
        break;
      case Role::Member:
        if (record_.elementIsSlave) record_.memberSns.push_back(record_.elementSn.value_or(""));
        break;
      case Role::TopObject:
      case Role::Results:
      case Role::FirstResult:
      case Role::Plain:
        if (frame.isArray) {
          skeleton_.push_array(n);
        } else {
          skeleton_.push_object(n);
        }
        break;
      default:
        break;
    }
    return true;
  }

  void scalar(const Scalar& value) {
    Frame& parent = top();
    (void)element(false, false);
    switch (parent.role) {
      case Role::Records:
        break;  // counted by element()
      case Role::Record:
        record_.assign(parent.key, value);
        break;
      case Role::Flags:
        if (value.text && *value.text == "vdom_enabled") record_.vdomEnabled = true;
        break;
      case Role::Vdom:
        if (parent.key == Key::Name && value.text)
          RecordState::setText(record_.elementName, value.text);
        break;
      case Role::Member:
        if (parent.key == Key::Sn && value.text)
          RecordState::setText(record_.elementSn, value.text);
        if (parent.key == Key::Role) record_.elementIsSlave = value.text && *value.text == "slave";
        break;
      default:
        break;
    }
  }

  std::string_view adom_;
  boost::json::value_stack skeleton_;
  std::vector<Frame> frames_{Frame{Role::Document}};
  std::size_t skipping_ = 0;  // depth inside a passed-over value
  std::size_t expectedRecords_ = 0;
  std::string part_;
  RecordState record_;
  std::vector<std::vector<std::optional<DeviceRow>>> lists_;
};

// A body that is not JSON holds no devices, and says nothing about them
// either: the listing reports it.
DeviceList notJson() {
  return DeviceList{util::fail("unmarshal error: the answer is not JSON"), {}};
}

}  // namespace

// One answer's parse: the same steps as boost::json::parse, so the same
// bodies are JSON, whichever way the body is cut into pieces.
struct DeviceListReader::Parse {
  explicit Parse(std::string_view adom) : parser(lenientOptions(), adom) {}
  // Bytes that are not UTF-8 inside a text are kept: a device name is shown, not judged.
  static boost::json::parse_options lenientOptions() {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    return options;
  }
  boost::json::basic_parser<ListHandler> parser;
  bool written = false;
  bool notJson = false;
};

DeviceListReader::DeviceListReader(std::string adom)
    : adom_(std::move(adom)), parse_(std::make_unique<Parse>(adom_)) {}

DeviceListReader::~DeviceListReader() = default;

void DeviceListReader::start(std::optional<std::uint64_t> contentLength) {
  if (parse_->written) parse_ = std::make_unique<Parse>(adom_);
  if (contentLength) parse_->parser.handler().expect(*contentLength);
}

util::Result<void> DeviceListReader::write(std::string_view piece) {
  Parse& parse = *parse_;
  parse.written = true;
  // Once the body is known not to be JSON the rest is only drained: failing
  // the transfer would close the connection the next request reuses.
  if (parse.notJson) return {};
  error_code ec;
  const std::size_t used = parse.parser.write_some(true, piece.data(), piece.size(), ec);
  // Fewer bytes taken than given: something follows the document.
  if (ec || used < piece.size()) parse.notJson = true;
  return {};
}

DeviceList DeviceListReader::finish() {
  Parse& parse = *parse_;
  if (!parse.notJson) {
    error_code ec;
    parse.parser.write_some(false, nullptr, 0, ec);
    if (ec) parse.notJson = true;
  }
  if (parse.notJson) return notJson();

  ListHandler& handler = parse.parser.handler();
  const boost::json::value skeleton = handler.skeleton();
  DeviceList list{judgeAnswer(skeleton), {}};
  if (!list.verdict) return list;
  const boost::json::array* chosen = deviceRecordsOf(skeleton);
  if (chosen && chosen->size() == 1 && chosen->front().is_int64()) {
    list.entries = std::move(handler.lists().at(chosen->front().get_int64()));
  }
  return list;
}

DeviceList deviceListOf(std::string_view body, std::string_view adom) {
  DeviceListReader reader{std::string(adom)};
  reader.start(body.size());
  (void)reader.write(body);  // never fails: a body that is not JSON is judged by finish()
  return reader.finish();
}

DeviceList deviceListOf(const boost::json::value& answer, std::string_view adom,
                        const EntryObserver& observe) {
  // The request reads an answer that is not JSON as null.
  if (answer.is_null()) return notJson();
  DeviceList list{judgeAnswer(answer), {}};
  if (!list.verdict) return list;
  const boost::json::array* records = deviceRecordsOf(answer);
  if (!records) return list;
  list.entries.reserve(records->size());
  for (const auto& entry : *records) {
    if (observe) observe(entry);
    if (const auto* record = entry.if_object()) {
      list.entries.emplace_back(deviceRowOf(*record, adom));
    } else {
      list.entries.emplace_back();
    }
  }
  return list;
}

}  // namespace orvlib
