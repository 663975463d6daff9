// Helpers every route module uses: answer shapes, fleet lookups, member
// reading, the answer cache and the route table.
#include <random>

#include "sim.hpp"

namespace sim {

namespace json = boost::json;

json::object answer(std::int64_t code, std::string_view message, std::string_view url,
                    json::value data) {
  json::object status{{"code", code}, {"message", message}};
  json::object result{{"status", std::move(status)}, {"url", url}};
  // Null means no data: the member is then left out rather than sent as null. It is added last,
  // which the callers that cut the serialized text at its end rely on.
  if (!data.is_null()) result["data"] = std::move(data);
  return json::object{{"result", json::array{std::move(result)}}};
}

StreamedBody okWithData(std::string_view url, AnswerCache::Text data) {
  // The serialized answer ends with `"data":[]}]}`: the cached text takes the
  // place of the empty list.
  std::string head = json::serialize(ok(url, json::array{}));
  // The five characters cut are `[]}]}`, leaving the text open after `"data":`. The last piece,
  // `}]}`, closes the result object, the list and the answer again.
  head.resize(head.size() - 5);
  auto pieces = std::make_shared<std::vector<AnswerCache::Text>>(
      std::vector<AnswerCache::Text>{std::make_shared<const std::string>(std::move(head)),
                                     std::move(data), std::make_shared<const std::string>("}]}")});
  StreamedBody body;
  // The length must hold a value before the sum below can add to it through the dereference.
  body.length = 0;
  for (const auto& piece : *pieces) *body.length += piece->size();
  // The shared pointer keeps the texts alive for the views handed out. Empty pieces are skipped
  // because an empty view means the end of the body.
  body.next = [pieces, index = std::size_t{0}]() mutable -> std::string_view {
    while (index < pieces->size()) {
      const std::string& piece = *(*pieces)[index++];
      if (!piece.empty()) return piece;
    }
    return {};
  };
  return body;
}

// Runs `build` on the first request for a key and keeps its text, even an empty one. The key must
// therefore name everything the text depends on, as the backup key does with ADOM, device and wrap
// width.
AnswerCache::Text AnswerCache::get(const std::string& key,
                                   const std::function<std::string()>& build) {
  auto found = texts_.find(key);
  if (found != texts_.end()) return found->second;
  auto text = std::make_shared<const std::string>(build());
  texts_.emplace(key, text);
  return text;
}

// The pattern is compiled once, here; a malformed one throws std::regex_error at registration.
void Router::add(std::string method, std::string urlPattern, Handler handler, bool needsSession) {
  routes_.push_back(Route{std::move(method), std::regex(urlPattern, std::regex::ECMAScript),
                          std::move(handler), needsSession});
}

namespace {

// The element of `list` whose "name" member is `name`.
json::object* findNamed(json::value* list, std::string_view name) {
  if (list == nullptr || !list->is_array()) return nullptr;
  for (auto& entry : list->get_array()) {
    if (!entry.is_object()) continue;
    const auto* entryName = entry.get_object().if_contains("name");
    // With duplicate names the first entry wins. The pointer refers into the fleet itself, so
    // changes made through it last, and it must not outlive a change to the list.
    if (entryName != nullptr && entryName->is_string() && entryName->get_string() == name) {
      return &entry.get_object();
    }
  }
  return nullptr;
}

}  // namespace

json::object* findAdom(State& state, std::string_view name) {
  return findNamed(state.fleet.if_contains("adoms"), name);
}

json::object* findDevice(json::object& adom, std::string_view name) {
  return findNamed(adom.if_contains("devices"), name);
}

// Filters the top level alone: "_sim" goes, but an underscored member of a nested object stays.
json::value publicView(const json::value& value) {
  if (!value.is_object()) return value;
  json::object out;
  for (const auto& member : value.get_object()) {
    if (!member.key().starts_with("_")) out.emplace(member.key(), member.value());
  }
  return out;
}

// Reports bad input through `ec` instead of throwing; the value is then null, so check `ec` first.
json::value parseJson(std::string_view text, json::error_code& ec) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  return json::parse(text, ec, {}, options);
}

// Missing, non-string and empty members all read as an empty string; a caller that must tell them
// apart tests the object itself.
std::string textOf(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member != nullptr && member->is_string() ? std::string(member->get_string())
                                                  : std::string();
}

std::string textOf(const json::value& object, std::string_view key) {
  return object.is_object() ? textOf(object.get_object(), key) : std::string();
}

std::optional<std::uint64_t> countOf(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return value->get_int64();
  // Fractions are truncated, so 2.9 counts as 2, while -1 or a text gives nothing.
  if (value->is_double() && value->get_double() >= 0) {
    return static_cast<std::uint64_t>(value->get_double());
  }
  return std::nullopt;
}

std::string randomHex() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Two 64-bit draws of 16 digits each make 32 characters, the lowest four bits first. The engine
  // is shared between calls, hence the lock.
  for (int i = 0; i < 2; ++i) {
    auto bits = engine();
    for (int j = 0; j < 16; ++j, bits >>= 4) out += kDigits[bits & 0xf];
  }
  return out;
}

}  // namespace sim
