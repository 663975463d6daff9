// ADOMs and managed devices, read from the fleet's "adoms" section.
#include "sim.hpp"

namespace sim {

namespace json = boost::json;

namespace {

// An ADOM as the server lists it: its devices and the simulator's own
// settings are not part of the ADOM object.
json::value adomView(const json::object& adom) {
  // Member by member: copying the whole ADOM first would copy every device
  // record only to drop it.
  json::object out;
  for (const auto& member : adom) {
    if (member.key() == "devices" || member.key().starts_with("_")) continue;
    out.emplace(member.key(), member.value());
  }
  return out;
}

// Evaluates a dvmdb filter: one condition [member, op, value] or a list of
// them (all must hold; "&&" separators are skipped). Only "==" and "!=" are
// understood; other operators accept every object.
bool matchesFilter(const json::object& object, const json::value& filter) {
  if (!filter.is_array() || filter.get_array().empty()) return true;
  const auto& list = filter.get_array();
  if (list[0].is_string() && list.size() == 3 && list[1].is_string()) {
    const auto* member = object.if_contains(list[0].get_string());
    bool equal = member != nullptr && *member == list[2];
    if (list[1].get_string() == "==") return equal;
    if (list[1].get_string() == "!=") return !equal;
    return true;
  }
  for (const auto& condition : list) {
    if (condition.is_array() && !matchesFilter(object, condition)) return false;
  }
  return true;
}

const json::value& filterOf(const Call& call) {
  static const json::value kNone;
  if (call.param == nullptr) return kNone;
  const auto* filter = call.param->if_contains("filter");
  return filter != nullptr ? *filter : kNone;
}

// Without "verbose" the server writes enumerations as numbers; only the
// connection state is translated, the members the tool reads as numbers.
json::value deviceView(const json::value& device, std::uint64_t verbose) {
  json::value out = publicView(device);
  if (verbose == 0 && out.is_object()) {
    auto* status = out.get_object().if_contains("conn_status");
    if (status != nullptr && status->is_string()) *status = status->get_string() == "up" ? 1 : 0;
  }
  return out;
}

std::optional<json::object> notFound(const Call& call) {
  return answer(-3, "Object does not exist", call.url);
}

}  // namespace

void registerInventoryRoutes(Router& router) {
  router.add("get", "/dvmdb/adom/?",
             [](State& state, const Call& call, const std::smatch&) -> std::optional<Answer> {
               json::array list;
               if (auto* adoms = state.fleet.if_contains("adoms"); adoms && adoms->is_array()) {
                 for (const auto& adom : adoms->get_array()) {
                   if (!adom.is_object()) continue;
                   if (matchesFilter(adom.get_object(), filterOf(call))) {
                     list.push_back(adomView(adom.get_object()));
                   }
                 }
               }
               return ok(call.url, std::move(list));
             });

  router.add("get", "/dvmdb/adom/([^/]+)/?",
             [](State& state, const Call& call, const std::smatch& match) -> std::optional<Answer> {
               const auto* adom = findAdom(state, match[1].str());
               if (adom == nullptr || !matchesFilter(*adom, filterOf(call))) return notFound(call);
               return ok(call.url, adomView(*adom));
             });

  router.add("get", "/dvmdb/adom/([^/]+)/device/?",
             [](State& state, const Call& call, const std::smatch& match) -> std::optional<Answer> {
               const auto* adom = findAdom(state, match[1].str());
               if (adom == nullptr) return notFound(call);
               // Built once per ADOM and form until the fleet changes: listings of
               // large fleets are answered from memory.
               const bool numeric = call.verbose == 0;
               std::string key = "devices\n" + match[1].str() + (numeric ? "\n0" : "\n1");
               auto list = state.cache.get(key, [&] {
                 json::array out;
                 if (const auto* devices = adom->if_contains("devices");
                     devices && devices->is_array()) {
                   for (const auto& device : devices->get_array()) {
                     out.push_back(deviceView(device, call.verbose));
                   }
                 }
                 return json::serialize(out);
               });
               return okWithData(call.url, std::move(list));
             });

  router.add("get", "/dvmdb/device/([^/]+)/?",
             [](State& state, const Call& call, const std::smatch& match) -> std::optional<Answer> {
               auto* adoms = state.fleet.if_contains("adoms");
               if (adoms == nullptr || !adoms->is_array()) return notFound(call);
               for (auto& adom : adoms->get_array()) {
                 if (!adom.is_object()) continue;
                 if (const auto* device = findDevice(adom.get_object(), match[1].str())) {
                   return ok(call.url, deviceView(*device, call.verbose));
                 }
               }
               return notFound(call);
             });
}

}  // namespace sim
