/*
 * Reads, declares and assigns per-vdom meta fields over the client's JSON requests, and works out
 * the names they go by. Each request takes the same path: build, send, decode, make sure a result
 * is there, then judge the status of the first one. A name is built as a reference such as
 * "$(1_tpl zone cost)", shortened when too long and looked up in a collection shared by the
 * caller. Only a name not found there is declared on the server, and it joins the collection once
 * that has succeeded, so later calls with the same name reuse it. The closing helper tells whether
 * a list of interface parameters agrees on one field.
 */
#include "orvanelib/sdwan/metafields.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "orvanelib/transport/envelope.hpp"
#include "orvanelib/transport/jsondecode.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvlib {

namespace {

constexpr std::string_view kMetafieldsUrl = "/dvmdb/_meta_fields/vdom";
constexpr std::string_view kNoResult = "no result in the answer";
// Counts the bytes of the whole reference, "$(" and ")" included, so a reference that fits leaves
// at most 32 bytes for the bare name.
constexpr std::size_t kLongestName = 35;

// A result element printed with the names of its fields, as "%+v" shows it.
struct WithFieldNames {
  // Held by reference: the decoded answer must outlive the formatting that uses this.
  const PostResult& result;
};

std::string toGoValue(const WithFieldNames& r) {
  return util::goSprintf("{Data:%v Status:{Code:%d Message:%s} Url:%s}", r.result.Data,
                         r.result.Status.Code, r.result.Status.Message, r.result.Url);
}

boost::json::object toJson(const SDWANMetaFieldData& data) {
  boost::json::object o;
  o["importance"] = data.Importance;
  o["length"] = data.Length;
  o["name"] = data.Name;
  o["status"] = data.Status;
  return o;
}

boost::json::object toJson(const SDWANMetaFieldSet& set) {
  boost::json::object fields;
  for (const auto& [name, value] : set.Metafields) fields[name] = value;  // sorted keys
  boost::json::object o;
  o["meta fields"] = std::move(fields);
  return o;
}

// Null data gives an empty list, while any other value that is not an array is an error.
util::Result<std::vector<SDWANMetaFieldData>> metafieldsOf(const boost::json::value& data) {
  std::vector<SDWANMetaFieldData> list;
  if (data.is_null()) return list;
  if (!data.is_array()) {
    return util::errorf("json: cannot unmarshal %s into value of type []SDWANMetaFieldData",
                        json::kindName(data));
  }
  // One decoder serves all elements and is asked for its result once, after the loop, so a bad
  // element does not end the walk.
  json::Decoder decoder("SDWANMetaFieldData");
  for (const auto& element : data.get_array()) {
    SDWANMetaFieldData item;
    if (element.is_object()) {
      const auto& o = element.get_object();
      decoder.field(o, "importance", item.Importance);
      decoder.field(o, "length", item.Length);
      decoder.field(o, "name", item.Name);
      decoder.field(o, "status", item.Status);
    } else if (!element.is_null()) {
      decoder.mismatch("", element, "SDWANMetaFieldData");
    }
    // A null element still adds an item, with its fields left at their defaults. One that
    // mismatched is added too, but the list is dropped below when the decoder reports an error.
    list.push_back(std::move(item));
  }
  if (auto ok = decoder.result(); !ok) return std::unexpected(ok.error());
  return list;
}

// Halves `part` around "_" at `limit`: its first and last limit/2 bytes.
std::string cut(const std::string& part, std::int64_t limit) {
  // An odd limit gives exactly that many bytes (13: 6 + "_" + 6), an even one gives one more (12:
  // also 13). A limit of 1, 0 or -1 keeps nothing but the "_". Lower limits must not get here: -2
  // / 2 is -1, which turns into a huge size.
  const auto keep = static_cast<std::size_t>(limit / 2);
  return part.substr(0, keep) + "_" + part.substr(part.size() - keep);
}

bool longerThan(const std::string& part, std::int64_t limit) {
  // The sign is tested first because a negative limit cast to unsigned would be larger than any
  // size. Below zero even an empty part counts as too long.
  return limit < 0 || part.size() > static_cast<std::uint64_t>(limit);
}

}  // namespace

void MetafieldColletcion::newMFC() {
  Elements.clear();
  Count = 0;
}

void MetafieldColletcion::addElement(std::string adom, std::string vdom, std::string name,
                                     std::string value) {
  Elements.push_back({std::move(adom), std::move(vdom), std::move(name), std::move(value)});
  // Count mirrors the size of Elements, so both change together here and in newMFC.
  Count = static_cast<int>(Elements.size());
}

// Compares the name as stored, which for entries made by nameAndCreateMetaField is the full
// "$(...)" reference and not the bare name. The pointer leads into Elements and is dead once
// newMFC clears them.
const MetafieldCollectionElement* MetafieldColletcion::getElement(std::string_view name) const {
  auto found = std::find_if(Elements.begin(), Elements.end(),
                            [&](const auto& element) { return element.Name == name; });
  return found == Elements.end() ? nullptr : &*found;
}

std::string bareName(std::string_view reference) {
  // The wrapper takes three bytes, "$(" and ")"; anything shorter would make the subtraction below
  // wrap around. The wrapper itself is not checked, only cut off.
  if (reference.size() < 3) return {};
  return std::string(reference.substr(2, reference.size() - 3));
}

util::Result<std::vector<SDWANMetaFieldData>> GetAllMetafields(OrvaneClient& client) {
  auto request = makeRequest("get", std::string(kMetafieldsUrl), client.Session, 1);
  auto body = sendRequest(client, request);
  if (!body) return util::errorf("impossible to get metafields: %s", body.error());
  auto answer = decodePostResult(*body);
  if (!answer) return util::errorf("cannot unmarshal response: %s", answer.error());
  // Must come before front(), which is undefined on an empty list.
  if (answer->Result.empty()) return util::fail(std::string(kNoResult));
  const auto& first = answer->Result.front();
  if (auto verdict = judge(first.Status); !verdict) return std::unexpected(verdict.error());
  auto list = metafieldsOf(first.Data);
  if (!list) return util::errorf("impossible to convert data: %s", list.error());
  return list;
}

util::Result<void> CreateMetaField(OrvaneClient& client, const std::string& name) {
  log().debug("Variable %s creation", name);
  auto request = makeRequest("add", std::string(kMetafieldsUrl), client.Session, 1);
  request.Params.front().Data = toJson(SDWANMetaFieldData{"optional", 255, name, "enable"});
  auto body = sendRequest(client, request);
  if (!body) return util::errorf("impossible to create variable %s: %s", name, body.error());
  auto answer = decodePostResult(*body);
  if (!answer) return util::errorf("cannot unmarshal response: %s", answer.error());
  if (answer->Result.empty()) return util::fail(std::string(kNoResult));
  const auto& first = answer->Result.front();
  // The verdict's own error is replaced by one that prints the whole result element beside the
  // variable's name.
  if (!judge(first.Status)) return util::errorf("error for %s: %+v", name, WithFieldNames{first});
  return {};
}

util::Result<void> SetVdomMetaField(OrvaneClient& client, const std::string& adom,
                                    const std::string& device, const std::string& vdom,
                                    const std::string& name, const std::string& value) {
  log().debug("Associate metafield %s to vdom %s for value %s", name, vdom, value);
  auto request =
      makeRequest("set", util::goSprintf("/dvmdb/adom/%s/device/%s/vdom/%s", adom, device, vdom),
                  client.Session);
  // The set holds a single pair, so the data sent is {"meta fields": {name: value}}.
  request.Params.front().Data = toJson(SDWANMetaFieldSet{{{name, value}}});
  auto body = sendRequest(client, request);
  if (!body) return util::errorf("impossible to set variable %s: %s", name, body.error());
  auto answer = decodePostResult(*body);
  if (!answer) return util::errorf("cannot unmarshal response: %s", answer.error());
  if (answer->Result.empty()) return util::fail(std::string(kNoResult));
  const auto& first = answer->Result.front();
  if (auto verdict = judge(first.Status); !verdict) return std::unexpected(verdict.error());
  return {};
}

// In legacy mode the zone passed in is ignored, so calls that differ only in zone arrive at the
// same meta field name.
std::string zoneOrDefault(bool legacy, const std::string& zone) {
  return legacy ? "virtual-wan-link" : zone;
}

// Shortens one part per pass and builds the name again. With template "branch-office-template",
// zone "wan" and suffix "cost" the name has 36 bytes; at limit 13 the template becomes
// "branch_mplate" and the name, now 27 bytes, fits. The index and suffix are never cut.
MetafieldName createTheRightName(std::uint64_t index, std::string templateName, std::string zone,
                                 const std::string& suffix, std::int64_t limit,
                                 const MetafieldColletcion& collection) {
  std::string name;
  for (;;) {
    name = util::goSprintf("$(%d_%s %s %s)", index, templateName, zone, suffix);
    // Cutting is defined down to a limit of -1 (where a part becomes "_");
    // past it the name reached is kept, even if it is still too long.
    if (name.size() <= kLongestName || limit < -1) break;
    // The template goes first; the zone is cut only in a pass where the template is within the
    // limit.
    if (longerThan(templateName, limit)) {
      templateName = cut(templateName, limit);
    } else if (longerThan(zone, limit)) {
      zone = cut(zone, limit);
    } else {
      // Both parts are within the limit, so the name is kept at the length it has.
      break;
    }
    --limit;
  }
  // Looked up before the name is moved into the returned value.
  bool isNew = collection.getElement(name) == nullptr;
  return {std::move(name), isNew};
}

util::Result<std::string> nameAndCreateMetaField(OrvaneClient& client, const std::string& adom,
                                                 const std::string& templateName,
                                                 const std::string& zone, bool legacy,
                                                 MetafieldColletcion& collection,
                                                 const std::string& suffix) {
  return nameAndCreateMetaField(
      [&client](const std::string& name) { return CreateMetaField(client, name); }, adom,
      templateName, zone, legacy, collection, suffix);
}

util::Result<std::string> nameAndCreateMetaField(const MetafieldDeclarer& declare,
                                                 const std::string& adom,
                                                 const std::string& templateName,
                                                 const std::string& zone, bool legacy,
                                                 MetafieldColletcion& collection,
                                                 const std::string& suffix) {
  auto [reference, isNew] =
      createTheRightName(1, templateName, zoneOrDefault(legacy, zone), suffix, 13, collection);
  if (!isNew) {
    log().debug("Meta field %s will be reused", reference);
    return reference;
  }
  // The server is given the bare name, while the collection and the caller get the reference.
  if (auto created = declare(bareName(reference)); !created) {
    return util::errorf("error creating Metafield: %s", created.error());
  }
  // Added only after the declaration succeeded; otherwise the next call would take a field that
  // was not created for one to reuse.
  collection.addElement(adom, "", reference, "");
  return reference;
}

bool isSameFieldValue(const std::vector<SDWANTemplateInterfaceParameters>& parameters,
                      std::string_view field) {
  using Params = SDWANTemplateInterfaceParameters;
  // Numbers compare as their decimal text, which is the same as comparing
  // the numbers.
  static const std::map<std::string_view, std::function<std::string(const Params&)>, std::less<>>
      kFields = {
          {"Cost", [](const Params& p) { return std::to_string(p.Cost); }},
          {"Priority", [](const Params& p) { return std::to_string(p.Priority); }},
          {"VolumeRatio", [](const Params& p) { return std::to_string(p.VolumeRatio); }},
          {"Weight", [](const Params& p) { return std::to_string(p.Weight); }},
          {"Gateway", [](const Params& p) { return p.Gateway; }},
          {"Gateway6", [](const Params& p) { return p.Gateway6; }},
          {"Source", [](const Params& p) { return p.Source; }},
          {"Source6", [](const Params& p) { return p.Source6; }},
          {"Status", [](const Params& p) { return p.Status; }},
      };
  if (parameters.empty()) return false;
  // Comparison starts at the second element, so one or two elements have nothing to differ from.
  // This answer comes before the field name is looked up, so it holds for unknown fields too.
  if (parameters.size() <= 2) return true;
  auto accessor = kFields.find(field);
  if (accessor == kFields.end()) return false;
  // The first element takes no part: costs 5, 10, 10 count as the same, 10, 10, 5 do not.
  const std::string reference = accessor->second(parameters[1]);
  for (std::size_t i = 2; i < parameters.size(); ++i) {
    if (accessor->second(parameters[i]) != reference) return false;
  }
  return true;
}

}  // namespace orvlib
