/*
 * Checks a restored document against the server in two passes. The first plans the selected
 * templates in document order and records the value each variable ends with; the second reads back
 * each planned template, its members, its assignment and the variables of its devices, and notes
 * what differs. A Verifier carries the state of one run: plans, final values, cached device
 * answers and the sets that keep lines from being repeated. JSON answers are turned into the
 * plan's own record types, so both sides can be compared as text. A failed read becomes a
 * difference line and does not stop the run.
 */
#include "orvanelib/sdwan/sdwan_verify.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "orvanelib/sdwan/metafields.hpp"
#include "orvanelib/sdwan/sdwan_fill.hpp"
#include "orvanelib/sdwan/sdwan_plan.hpp"
#include "orvanelib/transport/envelope.hpp"
#include "orvanelib/transport/jsondecode.hpp"

namespace orvlib {

namespace {

// The server's answer to a read of one object: its data, or the refusal.
struct SDWANReadBack {
  bool found = false;   // status code 0
  std::string refusal;  // the status message when not found
  boost::json::value data;
};

// A refusal by the server is not an error here: it comes back as a value with `found` false and
// the message in `refusal`. The error side is kept for a failed exchange, a body that does not
// decode and an empty result list, so callers have to check both.
util::Result<SDWANReadBack> readBack(OrvaneClient& client, const std::string& url) {
  auto body = sendRequest(client, makeRequest("get", url, client.Session));
  if (!body) return std::unexpected(body.error());
  auto answer = decodePostResult(*body);
  if (!answer) return util::errorf("cannot unmarshal response: %s", answer.error());
  if (answer->Result.empty()) return util::fail("no result in the answer");
  auto& first = answer->Result.front();
  SDWANReadBack out;
  out.found = first.Status.Code == 0;
  out.refusal = first.Status.Message;
  out.data = std::move(first.Data);
  return out;
}

// get "/pm/wanprof/adom/<adom>/<template>".
util::Result<SDWANReadBack> SDWANGetTemplate(OrvaneClient& client, const std::string& adom,
                                             const std::string& templateName) {
  return readBack(client, util::goSprintf("/pm/wanprof/adom/%s/%s", adom, templateName));
}

// get of the template's members url with a trailing "/".
util::Result<SDWANReadBack> SDWANGetMembers(OrvaneClient& client, const std::string& adom,
                                            bool legacy, const std::string& templateName) {
  return readBack(client, membersUrl(adom, legacy, templateName) + "/");
}

// get "/dvmdb/adom/<adom>/device/<device>/vdom/<vdom>".
util::Result<SDWANReadBack> GetVdomMetaFields(OrvaneClient& client, const std::string& adom,
                                              const std::string& device, const std::string& vdom) {
  return readBack(client, util::goSprintf("/dvmdb/adom/%s/device/%s/vdom/%s", adom, device, vdom));
}

// An object answer may come as the object or as a list holding it.
const boost::json::object* objectOf(const boost::json::value& data) {
  // The returned pointer refers into `data` and is good only while the caller keeps that value
  // alive. Null means no object was there, as with an empty list.
  if (data.is_object()) return &data.get_object();
  if (data.is_array() && !data.get_array().empty() && data.get_array()[0].is_object()) {
    return &data.get_array()[0].get_object();
  }
  return nullptr;
}

// A missing field and a null one both read as empty text, so either equals an empty setting in the
// plan. Doubles, lists and objects come out as their JSON text.
std::string textOf(const boost::json::value* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return std::string(value->get_string());
  if (value->is_int64()) return std::to_string(value->get_int64());
  if (value->is_uint64()) return std::to_string(value->get_uint64());
  if (value->is_bool()) return value->get_bool() ? "true" : "false";
  return boost::json::serialize(*value);
}

// Anything that is not a usable non-negative number reads as 0: a missing field, -5, "12a" or a
// boolean. "12" gives 12, and 2.9 is cut to 2.
std::uint64_t numberOf(const boost::json::value* value) {
  if (value == nullptr) return 0;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64()) return value->get_int64() > 0 ? value->get_int64() : 0;
  if (value->is_double()) {
    // The upper bound rounds to 2^64 as a double, so the strict comparison shuts out the first
    // value the cast could not hold.
    const double d = value->get_double();
    // Out of range (or NaN) reads as 0 rather than as an undefined cast.
    return d > 0 && d < 18446744073709551615.0 ? static_cast<std::uint64_t>(d) : 0;
  }
  if (value->is_string()) {
    const std::string text(value->get_string());
    // This holds for any field read through here, not just "status". "disable" needs no case of
    // its own: its first letter is not a digit, so it gives 0.
    if (text == "enable") return 1;
    std::uint64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return 0;
}

// A lone string becomes a list of one, so callers need not care which form the server chose. Any
// other type that is not a list gives no names.
std::vector<std::string> namesOf(const boost::json::value* value) {
  std::vector<std::string> names;
  if (value == nullptr) return names;
  if (value->is_string()) names.emplace_back(value->get_string());
  if (value->is_array()) {
    for (const auto& item : value->get_array()) names.push_back(textOf(&item));
  }
  return names;
}

// For interfaces port1 and port2 in zone wan this gives "port1,port2 zone wan"; without a zone the
// last part is left out.
std::string memberLabel(const SDWANTemplateDataInterface& member) {
  std::string label;
  for (const auto& name : member.Interface) label += (label.empty() ? "" : ",") + name;
  if (!member.Zone.empty()) label += " zone " + member.Zone;
  return label;
}

// Identity of a member when plan and server are paired. The separators keep {"a","b"} apart from
// {"ab"}, and the order of the interfaces counts. The sequence number is not part of the key, so
// renumbered members still pair.
std::string memberKey(const SDWANTemplateDataInterface& member) {
  std::string key;
  for (const auto& name : member.Interface) key += name + "\x1f";
  return key + "\x1e" + member.Zone;
}

// The settings a restore writes into a member, by the member's key names.
std::vector<std::tuple<std::string, std::string>> settingsOf(const SDWANTemplateDataInterface& m) {
  // Numbers become text so that one loop can compare all settings. The order is fixed, which lets
  // the caller pair two of these lists by index. The sequence number and the spillover thresholds
  // are not listed, so a difference in them goes unreported.
  return {{"status", std::to_string(m.Status)},
          {"cost", std::to_string(m.Cost)},
          {"priority", std::to_string(m.Priority)},
          {"weight", std::to_string(m.Weight)},
          {"volume-ratio", std::to_string(m.VolumeRatio)},
          {"gateway", m.Gateway},
          {"gateway6", m.Gateway6},
          {"source", m.Source},
          {"source6", m.Source6}};
}

// One verification run: the reports and what it has read so far.
class Verifier {
 public:
  Verifier(OrvaneClient& client, bool noDefaultMeta, bool noIPv6)
      : client_(client), noDefaultMeta_(noDefaultMeta), noIPv6_(noIPv6) {
    // Has to happen before the first plan, because this one collection is handed to every
    // planSDWANTemplate call of the run.
    known_.newMFC();
  }

  // Adds exactly one slot to `plans_` on either path, so the n-th call here belongs to compare(n),
  // counted from 0.
  void plan(const SDWANTemplate& tmpl) {
    auto legacy = sdwanAdomLayout(client_, tmpl.Adom);
    if (!legacy) {
      differ(tmpl.Adom, tmpl.Name, "cannot read the ADOM: " + legacy.error().text);
      // The empty slot holds the template's place: compare() skips it and later indexes still line
      // up.
      plans_.push_back(std::nullopt);
      return;
    }
    plans_.push_back(
        planSDWANTemplate(tmpl, *legacy, noDefaultMeta_, noIPv6_, known_, std::set<std::string>{}));
    // Later templates may set the same variables; the last value stays.
    for (const auto& variable : plans_.back()->Variables) {
      for (const auto& value : variable.Values) {
        // If two templates set the same variable of one device and VDOM to "10" and then "20",
        // "20" is kept and both are checked against it.
        finalValues_[{tmpl.Adom, value.Device, value.Vdom}][bareName(variable.Reference)] =
            value.Value;
      }
    }
  }

  // Call it only after the last plan(), since a later plan can still change the values expected
  // for this one.
  void compare(std::size_t index) {
    if (!plans_[index]) return;
    const auto& plan = *plans_[index];
    compareTemplate(plan);
    compareValues(plan);
  }

  // Filled together by differ(), so both lists have the same length and order; sdwanVerify moves
  // them out at the end.
  std::vector<std::string> differences;
  std::vector<SDWANDifference> found;

 private:
  using DeviceKey = std::tuple<std::string, std::string, std::string>;  // ADOM, device, VDOM

  void differ(const std::string& adom, const std::string& name, const std::string& text) {
    differences.push_back(adom + "/" + name + ": " + text);
    found.push_back({adom, name, text});
  }

  // When the template itself is missing or unreadable, its members and assignment are not looked
  // at, which leaves one line instead of one for each member. The variables are still compared
  // afterwards, as they live on the devices.
  void compareTemplate(const SDWANTemplatePlan& plan) {
    auto tmpl = SDWANGetTemplate(client_, plan.Adom, plan.Name);
    if (!tmpl)
      return differ(plan.Adom, plan.Name, "cannot read the template: " + tmpl.error().text);
    if (!tmpl->found) {
      // The server says "Object does not exist" for a missing object; any
      // other refusal only says that it could not be read.
      if (tmpl->refusal.find("not exist") != std::string::npos) {
        return differ(plan.Adom, plan.Name, "missing template");
      }
      return differ(plan.Adom, plan.Name, "cannot read the template: " + tmpl->refusal);
    }
    compareMembers(plan);
    auto scope = scopeOfTemplate(tmpl->data);
    // The check runs one way: a planned device the server lacks is reported, but a device assigned
    // only on the server is not. Members, in contrast, are checked both ways.
    for (const auto& entry : plan.Assignment) {
      bool assigned = std::any_of(scope.begin(), scope.end(), [&](const SDWANScopeMember& s) {
        return s.Name == entry.Name && s.Vdom == entry.Vdom;
      });
      if (!assigned)
        differ(plan.Adom, plan.Name, "missing assignment " + entry.Name + "/" + entry.Vdom);
    }
  }

  void compareMembers(const SDWANTemplatePlan& plan) {
    auto answer = SDWANGetMembers(client_, plan.Adom, plan.Legacy, plan.Name);
    if (!answer)
      return differ(plan.Adom, plan.Name, "cannot read the members: " + answer.error().text);
    if (!answer->found) {
      return differ(plan.Adom, plan.Name, "cannot read the members: " + answer->refusal);
    }
    auto actual = membersOfAnswer(answer->data);
    // Each server member can be claimed once. If the plan holds port1 twice and the server once,
    // the first pairs and the second is reported as missing.
    std::vector<bool> matched(actual.size(), false);
    for (const auto& planned : plan.Members) {
      const auto& expected = planned.Record;
      // Ends at the first unclaimed member with the same key, or at actual.size() when there is
      // none.
      std::size_t i = 0;
      while (i < actual.size() && (matched[i] || memberKey(actual[i]) != memberKey(expected))) ++i;
      if (i == actual.size()) {
        differ(plan.Adom, plan.Name, "missing member " + memberLabel(expected));
        continue;
      }
      matched[i] = true;
      auto want = settingsOf(expected);
      auto have = settingsOf(actual[i]);
      // One line per differing setting: a planned weight of 10 against 5 on the server names
      // "weight" with both values.
      for (std::size_t s = 0; s < want.size(); ++s) {
        if (std::get<1>(want[s]) == std::get<1>(have[s])) continue;
        differ(plan.Adom, plan.Name,
               util::goSprintf("member %s: %s: document %q, server %q", memberLabel(expected),
                               std::get<0>(want[s]), std::get<1>(want[s]), std::get<1>(have[s])));
      }
    }
    // Whatever no planned member claimed is extra. As the zone is part of the key, a member moved
    // to another zone shows up twice: missing under the planned zone and extra under the server's.
    for (std::size_t i = 0; i < actual.size(); ++i) {
      if (!matched[i]) differ(plan.Adom, plan.Name, "extra member " + memberLabel(actual[i]));
    }
  }

  void compareValues(const SDWANTemplatePlan& plan) {
    for (const auto& variable : plan.Variables) {
      const std::string name = bareName(variable.Reference);
      for (const auto& value : variable.Values) {
        DeviceKey key{plan.Adom, value.Device, value.Vdom};
        // A variable of one device and VDOM is judged once per run, under the first template that
        // sets it; later templates pass over it.
        if (!reported_.insert({plan.Adom, value.Device, value.Vdom, name}).second) continue;
        // Taken from the final values and not from value.Value, which a later template may have
        // replaced. plan() has already filled this entry, so the lookup adds nothing.
        const std::string& expected = finalValues_[key][name];
        const std::string where = value.Device + "/" + value.Vdom;
        auto values = deviceValues(key);
        if (!values) {
          if (!unreadable_.insert(key).second) continue;  // one line per device
          differ(plan.Adom, plan.Name,
                 "cannot read the variables of " + where + ": " + values.error().text);
          continue;
        }
        auto found = values->find(name);
        // A null on the server was dropped by metaFieldsOfAnswer and so counts as not set, while
        // an empty text is a value and is compared.
        if (found == values->end()) {
          differ(plan.Adom, plan.Name,
                 util::goSprintf("variable %s of %s: document %q, server not set", name, where,
                                 expected));
        } else if (found->second != expected) {
          differ(plan.Adom, plan.Name,
                 util::goSprintf("variable %s of %s: document %q, server %q", name, where, expected,
                                 found->second));
        }
      }
    }
  }

  // Each device and VDOM is read once, whatever number of variables it has.
  const util::Result<std::map<std::string, std::string>>& deviceValues(const DeviceKey& key) {
    // Failures are cached as well, so an unreadable device is not asked again for its next
    // variable.
    auto cached = deviceValues_.find(key);
    if (cached != deviceValues_.end()) return cached->second;
    util::Result<std::map<std::string, std::string>> result;
    auto answer = GetVdomMetaFields(client_, std::get<0>(key), std::get<1>(key), std::get<2>(key));
    if (!answer) {
      result = std::unexpected(answer.error());
    } else if (!answer->found) {
      result = util::fail(answer->refusal);
    } else {
      result = metaFieldsOfAnswer(answer->data);
    }
    // The reference stays valid while other devices are added, because inserting into a std::map
    // does not move its elements.
    return deviceValues_.emplace(key, std::move(result)).first->second;
  }

  OrvaneClient& client_;
  bool noDefaultMeta_;
  bool noIPv6_;
  MetafieldColletcion known_;
  // One slot per plan() call, empty where the ADOM could not be read.
  std::vector<std::optional<SDWANTemplatePlan>> plans_;
  // Expected values by bare variable name, complete only once all plans are made.
  std::map<DeviceKey, std::map<std::string, std::string>> finalValues_;
  std::map<DeviceKey, util::Result<std::map<std::string, std::string>>> deviceValues_;
  // ADOM, device, VDOM and bare variable name of what compareValues has already handled.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> reported_;
  std::set<DeviceKey> unreadable_;
};

}  // namespace

// Entries that are not objects are skipped, and an absent or odd "scope member" gives an empty
// list, so every planned assignment is then reported as missing.
std::vector<SDWANScopeMember> scopeOfTemplate(const boost::json::value& data) {
  std::vector<SDWANScopeMember> scope;
  const auto* tmpl = objectOf(data);
  if (tmpl == nullptr) return scope;
  const auto* entries = json::findMember(*tmpl, "scope member");
  if (entries == nullptr || !entries->is_array()) return scope;
  for (const auto& entry : entries->get_array()) {
    if (!entry.is_object()) continue;
    scope.push_back({textOf(json::findMember(entry.get_object(), "name")),
                     textOf(json::findMember(entry.get_object(), "vdom"))});
  }
  return scope;
}

// Keeps the server's order. A field the server leaves out reads as 0 or empty and so matches a
// plan that has it at 0 or empty. Data that is not a list gives no members.
std::vector<SDWANTemplateDataInterface> membersOfAnswer(const boost::json::value& data) {
  std::vector<SDWANTemplateDataInterface> members;
  if (!data.is_array()) return members;
  for (const auto& item : data.get_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    SDWANTemplateDataInterface m;
    m.Interface = namesOf(json::findMember(o, "interface"));
    m.SeqNum = numberOf(json::findMember(o, "seq-num"));
    m.Weight = numberOf(json::findMember(o, "weight"));
    m.VolumeRatio = numberOf(json::findMember(o, "volume-ratio"));
    m.Gateway = textOf(json::findMember(o, "gateway"));
    m.Cost = numberOf(json::findMember(o, "cost"));
    m.Status = numberOf(json::findMember(o, "status"));
    // The record holds a single zone, so only the first name of a list is kept: ["wan","lan"]
    // reads as "wan". This value goes into memberKey and decides the pairing.
    m.Zone =
        namesOf(json::findMember(o, "zone")).empty() ? "" : namesOf(json::findMember(o, "zone"))[0];
    m.Gateway6 = textOf(json::findMember(o, "gateway6"));
    m.Priority = numberOf(json::findMember(o, "priority"));
    m.Source = textOf(json::findMember(o, "source"));
    m.Source6 = textOf(json::findMember(o, "source6"));
    members.push_back(std::move(m));
  }
  return members;
}

// Keys are kept just as the server spells them; compareValues looks them up by the bare variable
// name.
std::map<std::string, std::string> metaFieldsOfAnswer(const boost::json::value& data) {
  std::map<std::string, std::string> values;
  const auto* vdom = objectOf(data);
  if (vdom == nullptr) return values;
  const auto* fields = json::findMember(*vdom, "meta fields");
  if (fields == nullptr || !fields->is_object()) return values;
  for (const auto& field : fields->get_object()) {
    if (field.value().is_null()) continue;
    values[std::string(field.key())] = textOf(&field.value());
  }
  return values;
}

SDWANVerifyReport sdwanVerify(OrvaneClient& client, const SDWANData& document,
                              const std::string& adomFilter, const std::string& templateName,
                              bool noDefaultMeta, bool noIPv6) {
  Verifier verifier(client, noDefaultMeta, noIPv6);
  SDWANVerifyReport report;
  // Every plan first: a variable's expected value is the last one the whole
  // restore sets, which a later template may decide.
  for (const auto& tmpl : document.Template) {
    if (!sdwanSelected(tmpl, adomFilter, templateName)) continue;
    verifier.plan(tmpl);
    report.Verified.push_back({tmpl.Adom, tmpl.Name});
    // Counts the plan() calls, including those that failed, and so bounds the second loop. If the
    // filters pick the second and fourth of five templates, they take slots 0 and 1.
    ++report.Templates;
  }
  for (std::size_t i = 0; i < report.Templates; ++i) verifier.compare(i);
  report.Differences = std::move(verifier.differences);
  report.Found = std::move(verifier.found);
  return report;
}

}  // namespace orvlib
