// Where a device list's members sit and which of them a row reads: shared
// by the list's reader and by the filter that hands it only those members.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvlib::devicelist {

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
// letter, without a branch that the many other names would mislead.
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

}  // namespace orvlib::devicelist
