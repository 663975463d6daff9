/*
 * Asks the server for SD-WAN profiles, profile details, normalized members and interface mappings,
 * and decodes the JSON answers into typed structures. A Get function builds the request and passes
 * it to query with the matching decoder, which describes the record's "data" while decodeAnswer
 * handles the envelope around it. One Decoder travels through the nested callbacks and gathers
 * mismatches, and it is asked for its verdict once, at the end. The server's status is judged
 * after decoding has succeeded, so callers receive either a decoded answer with an accepted status
 * or an error.
 */
#include "orvanelib/sdwan/sdwan_queries.hpp"

#include "orvanelib/transport/jsondecode.hpp"

namespace orvlib {

namespace {

using boost::json::object;
using boost::json::value;
using json::Decoder;
using json::findMember;

// A list member: null or absent leaves `out` empty; anything but a list, or
// an element of the wrong kind, is a decoding error.
template <class T, class Fn>
void listField(Decoder& d, const object& o, std::string_view name, std::vector<T>& out,
               std::string_view type, Fn decodeElement) {
  // `out` is appended to and not cleared, so "leaves empty" relies on the caller passing an empty
  // list.
  const value* member = findMember(o, name);
  if (!member || member->is_null()) return;
  if (!member->is_array()) {
    d.mismatch(name, *member, type);
    return;
  }
  for (const value& element : member->get_array()) {
    // The item is appended whatever decodeElement did with it, so a null element still takes its
    // place with default values: ["a", null] gives "a" and an empty text. After a wrong element
    // the loop goes on, and the mismatch recorded in the decoder fails the answer later.
    T item{};
    decodeElement(d, element, item);
    out.push_back(std::move(item));
  }
}

void textList(Decoder& d, const object& o, std::string_view name, std::vector<std::string>& out) {
  // The lambda takes the Decoder as a parameter and captures just the field name, which it needs
  // for the error of a wrong element.
  listField(d, o, name, out, "[]string", [name](Decoder& dd, const value& v, std::string& s) {
    if (v.is_string())
      s = std::string(v.get_string());
    else if (!v.is_null())
      dd.mismatch(name, v, "string");
  });
}

// Calls fn(object) when `v` is an object; reports anything else but null.
template <class Fn>
void asObject(Decoder& d, std::string_view name, const value& v, std::string_view type, Fn fn) {
  // For null, fn is not called and the caller's target keeps the values it had. fn runs before
  // this function returns, so the callers' lambdas can capture locals by reference.
  if (v.is_object())
    fn(v.get_object());
  else if (!v.is_null())
    d.mismatch(name, v, type);
}

void scopeList(Decoder& d, const object& o, std::string_view name,
               std::vector<SDWANScopeRef>& out) {
  // The key is a parameter because profiles carry this list as "scope member" and the dynamic
  // mappings as "_scope".
  listField(d, o, name, out, "[]orvlib.SDWANScopeRef",
            [name](Decoder& dd, const value& v, SDWANScopeRef& s) {
              asObject(dd, name, v, "orvlib.SDWANScopeRef", [&](const object& e) {
                dd.field(e, "name", s.Name);
                dd.field(e, "vdom", s.Vdom);
              });
            });
}

// Shared by a normalized member and its per-scope overrides, so a key added here is read at both
// levels. Profile members are decoded separately in decodeSDWANProfileDetail, which reads the same
// nine keys and has to be changed along with this.
void settings(Decoder& d, const object& o, SDWANMemberSettings& s) {
  d.field(o, "cost", s.Cost);
  d.field(o, "priority", s.Priority);
  d.field(o, "volume-ratio", s.VolumeRatio);
  d.field(o, "weight", s.Weight);
  d.field(o, "gateway", s.Gateway);
  d.field(o, "gateway6", s.Gateway6);
  d.field(o, "source", s.Source);
  d.field(o, "source6", s.Source6);
  d.field(o, "status", s.Status);
}

// The shared outer form: "id" and the first element of "result" with its
// "status", "url" and the record-specific "data".
template <class Res, class DataFn>
util::Result<Res> decodeAnswer(std::string_view body, std::string_view record, DataFn decodeData) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  Res res{};
  // A body of null is no error: the default answer is returned, and query then judges its default
  // status.
  if (parsed->is_null()) return res;
  if (!parsed->is_object()) {
    return util::errorf("json: cannot unmarshal %s into Go value of type orvlib.%s",
                        json::kindName(*parsed), record);
  }
  // `record` names the type in error messages, here and in the check above, and has no influence
  // on the decoding.
  Decoder d{std::string(record)};
  const object& top = parsed->get_object();
  d.field(top, "id", res.Id);
  if (const value* result = findMember(top, "result"); result && !result->is_null()) {
    if (!result->is_array()) {
      d.mismatch("result", *result, "array");
    } else if (!result->get_array().empty()) {
      // Written to without being added first, so a default-constructed Res must already have an
      // element at Result[0]. Elements after the first in the answer are ignored; a missing, null
      // or empty "result" leaves this one at its defaults.
      auto& first = res.Result[0];
      asObject(d, "result", result->get_array().front(), "object", [&](const object& e) {
        if (const value* status = findMember(e, "status"); status && !status->is_null()) {
          asObject(d, "status", *status, "orvlib.StatusStruct", [&](const object& s) {
            d.field(s, "code", first.Status.Code);
            d.field(s, "message", first.Status.Message);
          });
        }
        d.field(e, "url", first.Url);
        decodeData(d, e, first.Data);
      });
    }
  }
  // Mismatches met on the way did not stop the decoding; this is where they turn into an error and
  // the partly filled `res` is dropped.
  if (auto r = d.result(); !r) return std::unexpected(r.error());
  return res;
}

// Sends, decodes and judges, in that order. The prefix tells which step failed: "cannot send
// request: " for the transport and "unmarshal error: " for the decoding, while the error from
// judgeQuery is passed on as it is. Res is deduced from the decoder given, so request and decoder
// have to be paired correctly by the caller.
template <class Res>
util::Result<Res> query(OrvaneClient& client, OrvaneRequest request,
                        util::Result<Res> (*decode)(std::string_view)) {
  auto body = sendRequest(client, request);
  if (!body) return util::errorf("cannot send request: %s", body.error());
  auto res = decode(*body);
  if (!res) return util::errorf("unmarshal error: %s", res.error());
  // Reading Result[0] without a size check relies on the same rule as decodeAnswer: the element
  // exists even when the answer's "result" was empty.
  const auto& status = res->Result[0].Status;
  if (auto verdict = judgeQuery(status); !verdict) return std::unexpected(verdict.error());
  return res;
}

}  // namespace

util::Result<SDWANProfilesAnswer> decodeSDWANProfiles(std::string_view body) {
  return decodeAnswer<SDWANProfilesAnswer>(
      body, "SDWANProfiles_res", [](Decoder& d, const object& e, std::vector<SDWANProfile>& data) {
        listField(d, e, "data", data, "[]orvlib.SDWANProfile",
                  [](Decoder& dd, const value& v, SDWANProfile& p) {
                    asObject(dd, "data", v, "orvlib.SDWANProfile", [&](const object& o) {
                      dd.field(o, "name", p.Name);
                      scopeList(dd, o, "scope member", p.Members);
                    });
                  });
      });
}

util::Result<SDWANProfileDetailAnswer> decodeSDWANProfileDetail(std::string_view body) {
  return decodeAnswer<SDWANProfileDetailAnswer>(
      body, "SDWANProfileDetail_res",
      [](Decoder& d, const object& e, SDWANProfileDetailData& data) {
        // In this answer "data" is one object and not a list, so null and absence are handled here
        // and not by listField. Both leave Members empty without an error.
        const value* member = findMember(e, "data");
        if (!member || member->is_null()) return;
        asObject(d, "data", *member, "orvlib.SDWANProfileDetailData", [&](const object& o) {
          listField(d, o, "members", data.Members, "[]orvlib.SDWANProfileMember",
                    [](Decoder& dd, const value& v, SDWANProfileMember& m) {
                      asObject(dd, "members", v, "orvlib.SDWANProfileMember", [&](const object& x) {
                        dd.field(x, "cost", m.Cost);
                        dd.field(x, "priority", m.Priority);
                        dd.field(x, "volume-ratio", m.VolumeRatio);
                        dd.field(x, "weight", m.Weight);
                        dd.field(x, "gateway", m.Gateway);
                        dd.field(x, "gateway6", m.Gateway6);
                        dd.field(x, "source", m.Source);
                        dd.field(x, "source6", m.Source6);
                        dd.field(x, "status", m.Status);
                        // These three are lists of text even where a single name is expected; a
                        // plain string in their place is a decoding error.
                        textList(dd, x, "zone", m.Zone);
                        textList(dd, x, "_dynamic-member", m.Dynamic);
                        textList(dd, x, "interface", m.Interface);
                      });
                    });
        });
      });
}

util::Result<SDWANNormalizedAnswer> decodeSDWANNormalized(std::string_view body) {
  return decodeAnswer<SDWANNormalizedAnswer>(
      body, "SDWANNormalized_res",
      [](Decoder& d, const object& e, std::vector<SDWANNormalizedMember>& data) {
        listField(d, e, "data", data, "[]orvlib.SDWANNormalizedMember",
                  [](Decoder& dd, const value& v, SDWANNormalizedMember& m) {
                    asObject(dd, "data", v, "orvlib.SDWANNormalizedMember", [&](const object& o) {
                      dd.field(o, "name", m.Name);
                      textList(dd, o, "interface", m.Interface);
                      settings(dd, o, m);
                      // The overrides repeat the member's settings for the devices in their
                      // "_scope". They are stored beside the member's own values and not merged
                      // into them, which is left to the caller.
                      listField(dd, o, "dynamic_mapping", m.Dynamic,
                                "[]orvlib.SDWANNormalizedOverride",
                                [](Decoder& d3, const value& w, SDWANNormalizedOverride& ov) {
                                  asObject(d3, "dynamic_mapping", w,
                                           "orvlib.SDWANNormalizedOverride", [&](const object& x) {
                                             scopeList(d3, x, "_scope", ov.Scope);
                                             settings(d3, x, ov);
                                           });
                                });
                    });
                  });
      });
}

util::Result<SDWANMappingAnswer> decodeSDWANMapping(std::string_view body) {
  return decodeAnswer<SDWANMappingAnswer>(
      body, "SDWANMapping_res",
      [](Decoder& d, const object& e, std::vector<SDWANNormalizedInterface>& data) {
        listField(
            d, e, "data", data, "[]orvlib.SDWANNormalizedInterface",
            [](Decoder& dd, const value& v, SDWANNormalizedInterface& n) {
              asObject(dd, "data", v, "orvlib.SDWANNormalizedInterface", [&](const object& o) {
                // The per-device mappings, the default interface and the per-platform mappings are
                // stored side by side; nothing here decides which of them applies to a device.
                listField(dd, o, "dynamic_mapping", n.Dynamic, "[]orvlib.SDWANDeviceMapping",
                          [](Decoder& d3, const value& w, SDWANDeviceMapping& m) {
                            asObject(d3, "dynamic_mapping", w, "orvlib.SDWANDeviceMapping",
                                     [&](const object& x) {
                                       scopeList(d3, x, "_scope", m.Scope);
                                       textList(d3, x, "local-intf", m.Local);
                                     });
                          });
                dd.field(o, "defmap-intf", n.Default);
                listField(dd, o, "platform_mapping", n.Platform, "[]orvlib.SDWANPlatformMapping",
                          [](Decoder& d3, const value& w, SDWANPlatformMapping& p) {
                            asObject(d3, "platform_mapping", w, "orvlib.SDWANPlatformMapping",
                                     [&](const object& x) {
                                       d3.field(x, "name", p.Name);
                                       d3.field(x, "intf-zone", p.Interface);
                                     });
                          });
              });
            });
      });
}

util::Result<SDWANProfilesAnswer> GetSDWANProfiles(OrvaneClient& client, const std::string& adom) {
  // The ADOM name goes into the path unchanged, here and in the functions below, so it must
  // already be in the form the server expects.
  return query(client, makeRequest("get", "/pm/wanprof/adom/" + adom, client.Session, 1),
               &decodeSDWANProfiles);
}

util::Result<SDWANProfileDetailAnswer> GetSDWANProfileDetail(OrvaneClient& client,
                                                             const std::string& adom,
                                                             const std::string& profile,
                                                             bool legacy) {
  // The layout flag has to match the ADOM, as it selects the node that is read: for ADOM "lab" and
  // profile "hub" the path ends in lab/wanprof/hub/system/sdwan, or in hub/system/virtual-wan-link
  // when `legacy` is true.
  std::string url = "/pm/config/adom/" + adom + "/wanprof/" + profile +
                    (legacy ? "/system/virtual-wan-link" : "/system/sdwan");
  return query(client, makeRequest("get", url, client.Session, 1), &decodeSDWANProfileDetail);
}

util::Result<SDWANNormalizedAnswer> GetSDWANNormalizedIfaces(OrvaneClient& client,
                                                             const std::string& adom) {
  // There is no layout flag here: the path is the same for both layouts.
  std::string url = "/pm/config/adom/" + adom + "/obj/dynamic/virtual-wan-link/members";
  return query(client, makeRequest("get", url, client.Session, 1), &decodeSDWANNormalized);
}

util::Result<SDWANMappingAnswer> GetSDWANMapping(OrvaneClient& client, const std::string& adom,
                                                 const std::string& name) {
  // Kept in a variable, unlike in the other queries, because the filter has to be added before
  // sending. front() relies on makeRequest having created a parameter entry.
  OrvaneRequest request =
      makeRequest("get", "/pm/config/adom/" + adom + "/obj/dynamic/interface/", client.Session, 1);
  // Built from its parts so that any name, quotes included, travels intact.
  request.Params.front().Filter =
      boost::json::value(boost::json::array{boost::json::array{"name", "==", name}});
  // The answer is a list even though the filter names one interface, so callers must be ready for
  // it to be empty.
  return query(client, std::move(request), &decodeSDWANMapping);
}

}  // namespace orvlib
