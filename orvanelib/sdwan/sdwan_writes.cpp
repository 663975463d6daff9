/*
 * Builds and sends the requests by which a restore creates a template, empties its member list,
 * adds members and assigns devices. Each exchange takes the same path: makeRequest with the
 * client's session, sendRequest, firstResult, then a look at the status, and the first failure is
 * returned to the caller as text. The toJson overloads shape the payloads, and membersUrl picks
 * the path for the ADOM's layout. The member and assignment urls name the template, so
 * SDWANAddTemplate belongs before them.
 */
#include "orvanelib/sdwan/sdwan_writes.hpp"

#include "orvanelib/transport/envelope.hpp"
#include "orvanelib/transport/jsondecode.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvlib {

namespace {

constexpr std::string_view kNoResult = "no result in the answer";

// Decodes an answer and hands back its first element. An answer without any
// element carries no status, so it is a failure of its own.
util::Result<PostResult> firstResult(const std::string& body) {
  auto answer = decodePostResult(body);
  if (!answer) return util::errorf("cannot unmarshal response: %s", answer.error());
  if (answer->Result.empty()) return util::fail(std::string(kNoResult));
  return std::move(answer->Result.front());
}

// Keeps the order of the items; an empty vector gives an empty list, not null.
boost::json::array stringsToJson(const std::vector<std::string>& items) {
  boost::json::array list;
  for (const auto& item : items) list.emplace_back(item);
  return list;
}

// Null data means a template without members and gives an empty list, while any other value that
// is not a list is an error. Type mismatches inside the elements do not stop the loop; the decoder
// gathers them for the check at the end.
util::Result<std::vector<SDWANReducedTemplateDataInterface>> membersOf(
    const boost::json::value& data) {
  std::vector<SDWANReducedTemplateDataInterface> list;
  if (data.is_null()) return list;
  if (!data.is_array()) {
    return util::errorf(
        "json: cannot unmarshal %s into value of type []SDWANReducedTemplateDataInterface",
        json::kindName(data));
  }
  json::Decoder decoder("SDWANReducedTemplateDataInterface");
  for (const auto& element : data.get_array()) {
    SDWANReducedTemplateDataInterface item;
    if (element.is_object()) {
      const auto& o = element.get_object();
      // An absent or null "interface" leaves the list of names empty and is not a mismatch.
      if (const auto* names = json::findMember(o, "interface"); names && !names->is_null()) {
        if (names->is_array()) {
          for (const auto& name : names->get_array()) {
            if (name.is_string()) {
              item.Interface.emplace_back(name.get_string());
            } else {
              decoder.mismatch("interface", name, "string");
            }
          }
        } else {
          decoder.mismatch("interface", *names, "[]string");
        }
      }
      decoder.field(o, "seq-num", item.SeqNum);
      decoder.field(o, "obj seq", item.ObjSec);
    } else if (!element.is_null()) {
      decoder.mismatch("", element, "SDWANReducedTemplateDataInterface");
    }
    list.push_back(std::move(item));
  }
  // Has to come before the list is handed out: after a mismatch the items are only partly filled,
  // and the caller would delete by their sequence numbers.
  if (auto ok = decoder.result(); !ok) return std::unexpected(ok.error());
  return list;
}

}  // namespace

boost::json::object toJson(const SDWANProfParamsData& data) {
  boost::json::object o;
  o["name"] = data.Name;
  o["description"] = data.Description;
  o["type"] = data.Type;
  return o;
}

boost::json::object toJson(const SDWANScopeMember& member) {
  boost::json::object o;
  o["name"] = member.Name;
  o["vdom"] = member.Vdom;
  return o;
}

// The scope goes out as one complete list, and an empty scope as an empty list.
boost::json::object toJson(const SDWANAssociationData& data) {
  boost::json::object o;
  o["description"] = data.Description;
  o["name"] = data.Name;
  boost::json::array scope;
  for (const auto& member : data.ScopeMember) scope.push_back(toJson(member));
  o["scope member"] = std::move(scope);
  o["type"] = data.Type;
  return o;
}

// Settings are sent even when they are 0 or empty; only the zone is conditional. The verification
// compares most of these settings under the same key names, so a key changed here has to be
// changed in its settingsOf and membersOfAnswer too.
boost::json::object toJson(const SDWANTemplateDataInterface& member) {
  boost::json::object o;
  o["interface"] = stringsToJson(member.Interface);
  o["seq-num"] = member.SeqNum;
  o["ingress-spillover-threshold"] = member.IngressSpilloverThreshold;
  o["spillover-threshold"] = member.SpilloverThreshold;
  o["weight"] = member.Weight;
  o["volume-ratio"] = member.VolumeRatio;
  o["gateway"] = member.Gateway;
  o["cost"] = member.Cost;
  o["status"] = member.Status;
  // Without a zone the key is left out altogether, so no empty zone name is sent.
  if (!member.Zone.empty()) o["zone"] = member.Zone;
  o["gateway6"] = member.Gateway6;
  o["priority"] = member.Priority;
  o["source"] = member.Source;
  o["source6"] = member.Source6;
  return o;
}

// For ADOM "root" and template "branch" the newer layout gives
// "/pm/config/adom/root/wanprof/branch/system/sdwan/members". There is no trailing "/": adding
// uses the url as it is, while reading and deleting append one. The verification builds its url
// here too, so it reads where the restore writes.
std::string membersUrl(const std::string& adom, bool legacy, const std::string& templateName) {
  return legacy ? util::goSprintf("/pm/config/adom/%s/wanprof/%s/system/virtual-wan-link/members",
                                  adom, templateName)
                : util::goSprintf("/pm/config/adom/%s/wanprof/%s/system/sdwan/members", adom,
                                  templateName);
}

util::Result<void> SDWANAddTemplate(OrvaneClient& client, const std::string& templateName,
                                    const std::string& adom) {
  auto request = makeRequest("add", util::goSprintf("/pm/wanprof/adom/%s", adom), client.Session);
  // The new template travels as a list of one object, unlike a member, which is sent as a bare
  // object.
  request.Params.front().Data = boost::json::array{toJson(SDWANProfParamsData{templateName, ""})};
  auto body = sendRequest(client, request);
  if (!body) return util::errorf("impossible to send request: %s", body.error());
  // The status is tested by hand instead of through judge(), because one kind of refusal counts as
  // success. The test looks for "exists" with its final s, so a message such as "Object does not
  // exist" remains a failure.
  auto first = firstResult(*body);
  if (!first) return std::unexpected(first.error());
  // A template of that name already there is filled in place.
  if (first->Status.Code == 0 || first->Status.Message.find("exists") != std::string::npos) {
    return {};
  }
  return util::fail(first->Status.Message);
}

// A refused read is an error here, so the delete that builds on this list never takes a refusal
// for an empty template.
util::Result<std::vector<SDWANReducedTemplateDataInterface>> SDWANGetAllMemberInterface(
    OrvaneClient& client, const std::string& adom, bool legacy, const std::string& templateName) {
  auto request = makeRequest("get", membersUrl(adom, legacy, templateName) + "/", client.Session);
  auto body = sendRequest(client, request);
  if (!body) return util::errorf("impossible to get interfaces details: %s", body.error());
  auto first = firstResult(*body);
  if (!first) return std::unexpected(first.error());
  if (auto verdict = judge(first->Status); !verdict) return std::unexpected(verdict.error());
  auto members = membersOf(first->Data);
  if (!members) return util::errorf("impossible to convert data: %s", members.error());
  return members;
}

// Deletes one member per request and stops at the first failure; members removed before that stay
// removed. A new call reads the list again and so goes on with what is left. With no members
// nothing is deleted and the call succeeds.
util::Result<void> SDWANDelAllMemberInterface(OrvaneClient& client, const std::string& adom,
                                              bool legacy, const std::string& templateName) {
  // The whole list is read before the first delete, so the loop works on a fixed set of sequence
  // numbers.
  auto members = SDWANGetAllMemberInterface(client, adom, legacy, templateName);
  if (!members) return util::errorf("impossible to get Interfaces: %s", members.error());
  // The sequence number is appended to this base: member 3 is deleted at ".../members/3".
  const std::string base = membersUrl(adom, legacy, templateName) + "/";
  for (const auto& member : *members) {
    auto request =
        makeRequest("delete", util::goSprintf("%s%d", base, member.SeqNum), client.Session);
    auto body = sendRequest(client, request);
    if (!body) return util::errorf("impossible to get interfaces details: %s", body.error());
    auto first = firstResult(*body);
    if (!first) return std::unexpected(first.error());
    if (auto verdict = judge(first->Status); !verdict) {
      return util::errorf("delete all interface fails %s", verdict.error());
    }
  }
  return {};
}

// Adds a single member and does not look for one already there; the server's status alone decides
// the outcome. A caller replacing the list has to empty it first with SDWANDelAllMemberInterface.
util::Result<void> SDWANAddInterfaceMemeber(OrvaneClient& client,
                                            const SDWANTemplateDataInterface& member,
                                            const std::string& adom, bool legacy,
                                            const std::string& templateName) {
  auto request = makeRequest("add", membersUrl(adom, legacy, templateName), client.Session);
  request.Params.front().Data = toJson(member);
  auto body = sendRequest(client, request);
  if (!body) return util::errorf("impossible to add member interface: %s", body.error());
  auto first = firstResult(*body);
  if (!first) return std::unexpected(first.error());
  if (auto verdict = judge(first->Status); !verdict) {
    return util::errorf("impossible to add member interface: %s", verdict.error());
  }
  return {};
}

// Sends the full set of devices in a single update of the template's own url, so the assignment is
// not built up device by device. The description goes along as empty text.
util::Result<void> associateTemplateDevice(OrvaneClient& client,
                                           const std::vector<SDWANScopeMember>& scope,
                                           const std::string& adom,
                                           const std::string& templateName) {
  log().info("Associate template to the correct device");
  auto request = makeRequest(
      "update", util::goSprintf("/pm/wanprof/adom/%s/%s", adom, templateName), client.Session);
  request.Params.front().Data = toJson(SDWANAssociationData{"", templateName, scope});
  auto body = sendRequest(client, request);
  if (!body) return util::errorf("impossible to send association request: %s", body.error());
  auto first = firstResult(*body);
  if (!first) return std::unexpected(first.error());
  if (auto verdict = judge(first->Status); !verdict) {
    return util::errorf("template %s update error: %s", templateName, verdict.error());
  }
  // Logged only once the server has accepted the update; on a failure the caller gets the error
  // text instead.
  log().info("Template %s associate with success", templateName);
  return {};
}

}  // namespace orvlib
