// The central SD-WAN configuration of a 6.4 server, as the collect side
// reads it: SD-WAN profiles per ADOM with their "scope member", each
// profile's SD-WAN members, the ADOM's normalized SD-WAN members with their
// per-device overrides, and the normalized interfaces with their per-device,
// per-platform and default mappings.
//
// Everything comes from the fleet's "sdwan64" section, keyed by ADOM name
// (see FLEET.md). An ADOM absent from it has no central SD-WAN: its reads
// fall through to the server's "Invalid url" answer, as on a real server.
#include "sim.hpp"

namespace sim {

namespace json = boost::json;

namespace {

std::optional<json::object> invalidUrl(const Call& call) {
  return answer(-6, "Invalid url", call.url);
}

// The ADOM's part of the "sdwan64" section, or null.
const json::object* sdwanOf(State& state, const std::string& adom) {
  const auto* section = state.fleet.if_contains("sdwan64");
  if (section == nullptr || !section->is_object()) return nullptr;
  const auto* entry = section->get_object().if_contains(adom);
  return entry != nullptr && entry->is_object() ? &entry->get_object() : nullptr;
}

const json::array* listIn(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_array() ? &value->get_array() : nullptr;
}

// A 6.2 ADOM keeps its SD-WAN under "virtual-wan-link"; later ones under
// "sdwan". An ADOM may say so itself with "_sdwan_path".
std::string sdwanPathOf(State& state, const std::string& adomName) {
  const json::object* adom = findAdom(state, adomName);
  if (adom == nullptr) return "sdwan";
  if (auto path = textOf(*adom, "_sdwan_path"); !path.empty()) return path;
  std::string osVer = textOf(*adom, "os_ver");
  const auto* mr = adom->if_contains("mr");
  bool minorTwo = mr != nullptr && ((mr->is_int64() && mr->get_int64() == 2) ||
                                    (mr->is_uint64() && mr->get_uint64() == 2));
  bool legacy = osVer == "6.2" || (osVer.starts_with("6.") && minorTwo);
  return legacy ? "virtual-wan-link" : "sdwan";
}

// The dvmdb-style filter of the mapping read: one condition or a list of
// them, "==" on a member; anything else matches.
bool matches(const json::object& object, const json::value& filter) {
  if (!filter.is_array() || filter.get_array().empty()) return true;
  const auto& list = filter.get_array();
  if (list.size() == 3 && list[0].is_string() && list[1].is_string()) {
    if (list[1].get_string() != "==") return true;
    const auto* member = object.if_contains(list[0].get_string());
    return member != nullptr && *member == list[2];
  }
  for (const auto& condition : list) {
    if (condition.is_array() && !matches(object, condition)) return false;
  }
  return true;
}

}  // namespace

void registerSdwan64Routes(Router& router) {
  // The profiles of an ADOM, without their SD-WAN members.
  router.add("get", "/pm/wanprof/adom/([^/]+)/?",
             [](State& state, const Call& call, const std::smatch& match) -> std::optional<Answer> {
               const json::object* sdwan = sdwanOf(state, match[1].str());
               if (sdwan == nullptr) return std::nullopt;
               const json::array* profiles = listIn(*sdwan, "profiles");
               if (profiles == nullptr) return invalidUrl(call);
               json::array out;
               for (const auto& profile : *profiles) {
                 if (!profile.is_object()) continue;
                 json::object view = profile.get_object();
                 view.erase("members");
                 out.push_back(std::move(view));
               }
               return ok(call.url, std::move(out));
             });

  // One profile's SD-WAN members, under the path of the ADOM's version.
  router.add("get", "/pm/config/adom/([^/]+)/wanprof/([^/]+)/system/(sdwan|virtual-wan-link)/?",
             [](State& state, const Call& call, const std::smatch& match) -> std::optional<Answer> {
               const std::string adom = match[1].str();
               const json::object* sdwan = sdwanOf(state, adom);
               if (sdwan == nullptr) return std::nullopt;
               if (match[3].str() != sdwanPathOf(state, adom)) return invalidUrl(call);
               const json::array* profiles = listIn(*sdwan, "profiles");
               if (profiles == nullptr) return invalidUrl(call);
               for (const auto& profile : *profiles) {
                 if (textOf(profile, "name") != match[2].str()) continue;
                 const json::array* members = listIn(profile.get_object(), "members");
                 if (members == nullptr) return invalidUrl(call);
                 return ok(call.url, json::object{{"status", "enable"}, {"members", *members}});
               }
               return answer(-3, "Object does not exist", call.url);
             });

  // The ADOM's normalized SD-WAN members.
  router.add("get", "/pm/config/adom/([^/]+)/obj/dynamic/virtual-wan-link/members/?",
             [](State& state, const Call& call, const std::smatch& match) -> std::optional<Answer> {
               const json::object* sdwan = sdwanOf(state, match[1].str());
               if (sdwan == nullptr) return std::nullopt;
               const json::array* normalized = listIn(*sdwan, "normalized");
               if (normalized == nullptr) return invalidUrl(call);
               return ok(call.url, *normalized);
             });

  // The normalized interfaces, selected by the request's filter.
  router.add("get", "/pm/config/adom/([^/]+)/obj/dynamic/interface/?",
             [](State& state, const Call& call, const std::smatch& match) -> std::optional<Answer> {
               const json::object* sdwan = sdwanOf(state, match[1].str());
               if (sdwan == nullptr) return std::nullopt;
               const json::array* interfaces = listIn(*sdwan, "interfaces");
               if (interfaces == nullptr) return invalidUrl(call);
               json::value filter;
               if (call.param != nullptr) {
                 if (const auto* f = call.param->if_contains("filter")) filter = *f;
               }
               json::array out;
               for (const auto& iface : *interfaces) {
                 if (iface.is_object() && matches(iface.get_object(), filter)) out.push_back(iface);
               }
               return ok(call.url, std::move(out));
             });
}

}  // namespace sim
