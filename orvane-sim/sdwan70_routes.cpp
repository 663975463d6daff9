// The write side of a 7.0 server that an SD-WAN restore talks to: SD-WAN
// templates per ADOM with their members and device assignments, declared
// metafields and their per-device values, and workspace locking.
//
// All of it lives in the fleet's "sdwan70" section (see FLEET.md), so that a
// fleet file can preload it and GET /_sim/state shows it.
#include <algorithm>
#include <initializer_list>

#include "sim.hpp"

namespace sim {

namespace json = boost::json;

namespace {

// Codes and messages of the refusals. The restore tells three of them apart
// by their text: "exists" (template already there), "invalid" (workspace
// mode off), anything else is a plain refusal.
constexpr std::int64_t kNotFound = -3;
constexpr std::int64_t kExists = -2;
constexpr std::int64_t kWorkspaceOff = -10;
constexpr std::int64_t kNotLocked = -20;
constexpr std::int64_t kBadData = -4;

std::optional<json::object> refuse(const Call& call, std::int64_t code, std::string_view message) {
  return answer(code, message, call.url);
}

// The "sdwan70" section, created on first use.
json::object& section(State& state) {
  auto& value = state.fleet["sdwan70"];
  if (!value.is_object()) value = json::object{};
  return value.get_object();
}

json::object& objectIn(json::object& parent, std::string_view key) {
  auto& value = parent[key];
  if (!value.is_object()) value = json::object{};
  return value.get_object();
}

json::array& arrayIn(json::object& parent, std::string_view key) {
  auto& value = parent[key];
  if (!value.is_array()) value = json::array{};
  return value.get_array();
}

std::uint64_t counterOf(const json::object& object, std::string_view key) {
  return countOf(object, key).value_or(0);
}

void bump(json::object& object, std::string_view key) { object[key] = counterOf(object, key) + 1; }

bool workspaceOn(State& state) {
  const auto* flag = section(state).if_contains("workspace");
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

// In workspace mode an ADOM is written only under the caller's own lock; the
// change then waits for a commit ("pending" in the ADOM's workspace record).
std::optional<json::object> checkWritable(State& state, const Call& call, const std::string& adom) {
  if (findAdom(state, adom) == nullptr) return refuse(call, kNotFound, "Object does not exist");
  if (!workspaceOn(state)) return std::nullopt;
  auto& record = objectIn(objectIn(section(state), "locks"), adom);
  if (textOf(record, "owner") != call.session || counterOf(record, "depth") == 0) {
    return refuse(call, kNotLocked, "Workspace is not locked by this session");
  }
  bump(record, "pending");
  return std::nullopt;
}

json::array& templatesOf(State& state, const std::string& adom) {
  return arrayIn(objectIn(section(state), "templates"), adom);
}

// The value at `keys` below the section, or null; reads create nothing.
json::value* lookup(State& state, std::initializer_list<std::string_view> keys) {
  json::value* at = state.fleet.if_contains("sdwan70");
  for (std::string_view key : keys) {
    at = at != nullptr && at->is_object() ? at->get_object().if_contains(key) : nullptr;
  }
  return at;
}

json::object* findTemplate(State& state, const std::string& adom, const std::string& name) {
  auto* list = lookup(state, {"templates", adom});
  if (list == nullptr || !list->is_array()) return nullptr;
  for (auto& entry : list->get_array()) {
    if (entry.is_object() && textOf(entry, "name") == name) return &entry.get_object();
  }
  return nullptr;
}

// The routes below one template (ADOM in the first group of the URL, the
// template's name in the second): a missing template is refused before the
// route runs, and a route that changes it first checks that the ADOM may be
// written.
enum class Access { Read, Write };
template <typename Route>
Handler onTemplate(Access access, Route route) {
  return [access, route](State& state, const Call& call,
                         const std::smatch& match) -> std::optional<Answer> {
    const std::string adom = match[1].str();
    if (access == Access::Write) {
      if (auto refused = checkWritable(state, call, adom)) return refused;
    }
    auto* tmpl = findTemplate(state, adom, match[2].str());
    if (tmpl == nullptr) return refuse(call, kNotFound, "Object does not exist");
    return route(state, call, match, *tmpl);
  };
}

// Declared names, hashed: a restore checks every value it sets against
// thousands of declarations. The index is rebuilt whenever the list was
// changed behind its back (a preloaded or replaced fleet).
json::object& metafieldIndex(State& state) {
  // Both members exist before either reference is taken: adding one may move
  // the other.
  arrayIn(section(state), "metafields");
  objectIn(section(state), "_index");
  auto& list = arrayIn(section(state), "metafields");
  auto& index = objectIn(section(state), "_index");
  if (index.size() != list.size()) {
    index.clear();
    for (const auto& entry : list) index[textOf(entry, "name")] = true;
  }
  return index;
}

bool metafieldDeclared(State& state, std::string_view name) {
  return metafieldIndex(state).contains(name);
}

void declareMetafield(State& state, const json::value& declaration) {
  auto& index = metafieldIndex(state);
  arrayIn(section(state), "metafields").push_back(declaration);
  index[textOf(declaration, "name")] = true;
}

bool deviceHasVdom(const json::object& device, std::string_view vdom) {
  const auto* vdoms = device.if_contains("vdom");
  // A device without a VDOM list has the one VDOM "root".
  if (vdoms == nullptr || !vdoms->is_array() || vdoms->get_array().empty()) return vdom == "root";
  for (const auto& entry : vdoms->get_array()) {
    if (textOf(entry, "name") == vdom) return true;
  }
  return false;
}

// The members of a template as the server lists them: both member paths
// (system/sdwan and system/virtual-wan-link) show the same list.
json::array memberList(const json::object& tmpl) {
  json::array out;
  if (const auto* members = tmpl.if_contains("members"); members && members->is_array()) {
    for (const auto& member : members->get_array()) out.push_back(publicView(member));
  }
  return out;
}

// A template as the server shows it: its members are read on their own url.
json::value templateView(const json::object& tmpl) {
  json::value view = publicView(tmpl);
  view.get_object().erase("members");
  return view;
}

constexpr const char* kMembersUrl =
    "/pm/config/adom/([^/]+)/wanprof/([^/]+)/system/(sdwan|virtual-wan-link)/members";

void registerWorkspace(Router& router) {
  router.add("exec", "/dvmdb/adom/([^/]+)/workspace/([^/]+)/?",
             [](State& state, const Call& call, const std::smatch& match) -> std::optional<Answer> {
               if (!workspaceOn(state)) {
                 return refuse(call, kWorkspaceOff, "invalid request: workspace mode is disabled");
               }
               const std::string adom = match[1].str();
               const std::string action = match[2].str();
               if (findAdom(state, adom) == nullptr) {
                 return refuse(call, kNotFound, "Object does not exist");
               }
               auto& record = objectIn(objectIn(section(state), "locks"), adom);
               const bool held = counterOf(record, "depth") > 0;
               const bool mine = held && textOf(record, "owner") == call.session;
               if (action == "lock") {
                 if (held && !mine)
                   return refuse(call, kNotLocked, "Workspace is locked by another user");
                 record["owner"] = call.session;
                 bump(record, "depth");
                 bump(record, "locks");
               } else if (action == "unlock") {
                 // Unlocking an ADOM that is not locked is harmless (the
                 // restore's workspace probe does exactly that).
                 if (held && !mine)
                   return refuse(call, kNotLocked, "Workspace is locked by another user");
                 if (held) record["depth"] = counterOf(record, "depth") - 1;
                 if (counterOf(record, "depth") == 0) record.erase("owner");
                 bump(record, "unlocks");
               } else if (action == "commit") {
                 if (!mine)
                   return refuse(call, kNotLocked, "Workspace is not locked by this session");
                 record["pending"] = 0;
                 bump(record, "commits");
               } else {
                 return refuse(call, -6, "Invalid url");
               }
               return ok(call.url);
             });
}

// The template list of an ADOM and one template, read.
void registerTemplateReads(Router& router) {
  // The read side of the templates, so that a restore can be checked
  // afterwards: the template list of an ADOM (when no 6.4 profile list
  // answers it), one template with its device assignments, one member.
  router.add("get", "/pm/wanprof/adom/([^/]+)/?",
             [](State& state, const Call& call, const std::smatch& match) -> std::optional<Answer> {
               // An ADOM without a template list has no SD-WAN here: "Invalid url".
               auto* templates = lookup(state, {"templates", match[1].str()});
               if (templates == nullptr || !templates->is_array()) return std::nullopt;
               json::array list;
               for (const auto& entry : templates->get_array()) {
                 if (entry.is_object()) list.push_back(templateView(entry.get_object()));
               }
               return ok(call.url, std::move(list));
             });

  router.add("get", "/pm/wanprof/adom/([^/]+)/([^/]+)/?",
             onTemplate(Access::Read,
                        [](State&, const Call& call, const std::smatch&, json::object& tmpl)
                            -> std::optional<Answer> { return ok(call.url, templateView(tmpl)); }));
}

// One template's members: read, added, deleted.
void registerTemplateMembers(Router& router) {
  router.add(
      "get", std::string(kMembersUrl) + "/([0-9]+)/?",
      onTemplate(Access::Read,
                 [](State&, const Call& call, const std::smatch& match,
                    json::object& tmpl) -> std::optional<Answer> {
                   const std::uint64_t seq = std::stoull(match[4].str());
                   for (const auto& member : arrayIn(tmpl, "members")) {
                     if (member.is_object() && counterOf(member.get_object(), "seq-num") == seq) {
                       return ok(call.url, publicView(member));
                     }
                   }
                   return refuse(call, kNotFound, "Object does not exist");
                 }));

  router.add("get", std::string(kMembersUrl) + "/?",
             onTemplate(Access::Read,
                        [](State&, const Call& call, const std::smatch&, json::object& tmpl)
                            -> std::optional<Answer> { return ok(call.url, memberList(tmpl)); }));

  router.add("add", std::string(kMembersUrl) + "/?",
             onTemplate(Access::Write,
                        [](State&, const Call& call, const std::smatch& match,
                           json::object& tmpl) -> std::optional<Answer> {
                          if (!call.data.is_object()) return refuse(call, kBadData, "data missing");
                          json::object member = call.data.get_object();
                          const std::uint64_t seq =
                              std::max<std::uint64_t>(counterOf(tmpl, "_next_seq"), 1);
                          member["seq-num"] = seq;
                          member["_via"] = match[3].str();  // which member path was used
                          tmpl["_next_seq"] = seq + 1;
                          arrayIn(tmpl, "members").push_back(std::move(member));
                          return ok(call.url, json::object{{"seq-num", seq}});
                        }));

  router.add("delete", std::string(kMembersUrl) + "/([0-9]+)",
             onTemplate(Access::Write,
                        [](State&, const Call& call, const std::smatch& match,
                           json::object& tmpl) -> std::optional<Answer> {
                          const std::uint64_t seq = std::stoull(match[4].str());
                          auto& members = arrayIn(tmpl, "members");
                          for (auto it = members.begin(); it != members.end(); ++it) {
                            if (it->is_object() && counterOf(it->get_object(), "seq-num") == seq) {
                              members.erase(it);
                              return ok(call.url);
                            }
                          }
                          return refuse(call, kNotFound, "Object does not exist");
                        }));
}

void registerTemplates(Router& router) {
  router.add("add", "/pm/wanprof/adom/([^/]+)/?",
             [](State& state, const Call& call, const std::smatch& match) -> std::optional<Answer> {
               const std::string adom = match[1].str();
               if (auto refused = checkWritable(state, call, adom)) return refused;
               json::array items;
               if (call.data.is_array()) {
                 items = call.data.get_array();
               } else if (call.data.is_object()) {
                 items.push_back(call.data);
               }
               for (const auto& item : items) {
                 std::string name = textOf(item, "name");
                 if (name.empty()) return refuse(call, kBadData, "template name missing");
                 if (findTemplate(state, adom, name) != nullptr) {
                   return refuse(call, kExists, "Object already exists");
                 }
                 templatesOf(state, adom)
                     .push_back(json::object{{"name", name},
                                             {"description", textOf(item, "description")},
                                             {"type", textOf(item, "type")},
                                             {"scope member", json::array{}},
                                             {"members", json::array{}},
                                             {"_next_seq", 1}});
               }
               return ok(call.url);
             });

  router.add(
      "update", "/pm/wanprof/adom/([^/]+)/([^/]+)/?",
      onTemplate(Access::Write,
                 [](State& state, const Call& call, const std::smatch& match,
                    json::object& tmpl) -> std::optional<Answer> {
                   if (!call.data.is_object()) return refuse(call, kBadData, "data missing");
                   const auto* scope = call.data.get_object().if_contains("scope member");
                   if (scope != nullptr && !scope->is_array()) {
                     return refuse(call, kBadData, "scope member is not a list");
                   }
                   if (scope != nullptr) {
                     auto* adomObject = findAdom(state, match[1].str());
                     for (const auto& entry : scope->get_array()) {
                       auto* device = findDevice(*adomObject, textOf(entry, "name"));
                       if (device == nullptr || !deviceHasVdom(*device, textOf(entry, "vdom"))) {
                         return refuse(call, kNotFound,
                                       "scope member " + textOf(entry, "name") + "/" +
                                           textOf(entry, "vdom") + " does not exist");
                       }
                     }
                     tmpl["scope member"] = *scope;
                   }
                   if (const auto* description =
                           call.data.get_object().if_contains("description")) {
                     tmpl["description"] = *description;
                   }
                   return ok(call.url);
                 }));

  registerTemplateReads(router);
  registerTemplateMembers(router);
}

void registerMetafields(Router& router) {
  router.add("get", "/dvmdb/_meta_fields/vdom/?",
             [](State& state, const Call& call, const std::smatch&) -> std::optional<Answer> {
               return ok(call.url, arrayIn(section(state), "metafields"));
             });

  router.add("add", "/dvmdb/_meta_fields/vdom/?",
             [](State& state, const Call& call, const std::smatch&) -> std::optional<Answer> {
               json::array items;
               if (call.data.is_array()) {
                 items = call.data.get_array();
               } else if (call.data.is_object()) {
                 items.push_back(call.data);
               }
               if (items.empty()) return refuse(call, kBadData, "data missing");
               for (const auto& item : items) {
                 std::string name = textOf(item, "name");
                 if (name.empty()) return refuse(call, kBadData, "metafield name missing");
                 if (metafieldDeclared(state, name)) {
                   return refuse(call, kExists, "Object already exists");
                 }
                 declareMetafield(state, item);
               }
               return ok(call.url);
             });

  router.add("set", "/dvmdb/adom/([^/]+)/device/([^/]+)/vdom/([^/]+)/?",
             [](State& state, const Call& call, const std::smatch& match) -> std::optional<Answer> {
               const std::string adom = match[1].str();
               const std::string deviceName = match[2].str();
               const std::string vdom = match[3].str();
               if (auto refused = checkWritable(state, call, adom)) return refused;
               auto* device = findDevice(*findAdom(state, adom), deviceName);
               if (device == nullptr || !deviceHasVdom(*device, vdom)) {
                 return refuse(call, kNotFound, "Object does not exist");
               }
               const auto* fields = call.data.is_object()
                                        ? call.data.get_object().if_contains("meta fields")
                                        : nullptr;
               if (fields == nullptr || !fields->is_object()) {
                 return refuse(call, kBadData, "meta fields missing");
               }
               for (const auto& field : fields->get_object()) {
                 if (!metafieldDeclared(state, field.key())) {
                   return refuse(call, kNotFound,
                                 "meta field " + std::string(field.key()) + " is not declared");
                 }
               }
               auto& values = objectIn(
                   objectIn(objectIn(objectIn(section(state), "values"), adom), deviceName), vdom);
               for (const auto& field : fields->get_object()) values[field.key()] = field.value();
               return ok(call.url);
             });

  // The values set on one VDOM, under the member name the writes use.
  router.add(
      "get", "/dvmdb/adom/([^/]+)/device/([^/]+)/vdom/([^/]+)/?",
      [](State& state, const Call& call, const std::smatch& match) -> std::optional<Answer> {
        const std::string adom = match[1].str();
        const std::string deviceName = match[2].str();
        const std::string vdom = match[3].str();
        auto* adomObject = findAdom(state, match[1].str());
        auto* device = adomObject == nullptr ? nullptr : findDevice(*adomObject, deviceName);
        if (device == nullptr || !deviceHasVdom(*device, vdom)) {
          return refuse(call, kNotFound, "Object does not exist");
        }
        // A read leaves the state as it was: nothing is created on the way.
        const json::value* values = lookup(state, {"values", adom, deviceName, vdom});
        json::value fields = values != nullptr && values->is_object() ? *values : json::object();
        return ok(call.url, json::object{{"name", vdom}, {"meta fields", std::move(fields)}});
      });
}

}  // namespace

void registerSdwan70Routes(Router& router) {
  registerWorkspace(router);
  registerTemplates(router);
  registerMetafields(router);
}

}  // namespace sim
