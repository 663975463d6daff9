// The migration plan of an SD-WAN restore: what the restore of a document
// will write, template by template, worked out before anything is written.
//
// A template's plan is the fill itself (sdwanFillTemplateIn) run against a
// recorder instead of the server, so the variable names, the cuts and the
// per-device values are the restore's own. The verification compares the
// server with the same plan.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvanelib/sdwan/metafields.hpp"
#include "orvanelib/sdwan/sdwan_document.hpp"
#include "orvanelib/sdwan/sdwan_writes.hpp"
#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"

namespace orvlib {

// The value one device and VDOM gets for a variable.
struct SDWANPlannedValue {
  std::string Device;
  std::string Vdom;
  std::string Value;
};

// Where a variable that the template uses comes from.
enum class SDWANVariableOrigin {
  Declared,     // declared by this template
  OnServer,     // already declared on the server: reused
  EarlierInRun  // declared for an earlier template of the same run: reused
};

struct SDWANPlannedVariable {
  std::string Reference;  // "$(" name ")"
  SDWANVariableOrigin Origin = SDWANVariableOrigin::Declared;
  // The final value of each device and VDOM, in the order first set; a
  // device set twice keeps its last value.
  std::vector<SDWANPlannedValue> Values;
};

// One member the restore adds.
struct SDWANPlannedMember {
  std::string Zone;                   // the document's zone (also for a legacy ADOM)
  std::size_t Position = 0;           // within the zone, from 1
  std::string DocumentMember;         // the interface entry's member text
  SDWANTemplateDataInterface Record;  // exactly as the restore sends it
  // Address fields held literally because a switch kept them out of
  // variables: "gateway6 (-no-ipv6)", "source (-no-default-meta)".
  std::vector<std::string> LiteralBySwitch;
};

struct SDWANTemplatePlan {
  std::string Adom;
  std::string Name;
  bool Legacy = false;
  // The members the fill deletes first: the server's current list when it
  // was read, else nothing and ExistingNote says why.
  std::optional<std::vector<SDWANReducedTemplateDataInterface>> ExistingMembers;
  std::string ExistingNote;
  std::vector<SDWANPlannedMember> Members;
  std::vector<SDWANPlannedVariable> Variables;  // in order of first use
  std::vector<SDWANScopeMember> Assignment;     // distinct entries, in order
};

struct SDWANPlan {
  std::string File;
  bool DryRun = false;
  bool NoDefaultMeta = false;
  bool NoIPv6 = false;
  std::vector<SDWANTemplatePlan> Templates;
};

// Whether a restore takes `tmpl`: the ADOM filter and the template name,
// each matching everything when empty.
bool sdwanSelected(const SDWANTemplate& tmpl, const std::string& adomFilter,
                   const std::string& templateName);

// Plans one template in an ADOM of the given layout. `known` is the run's
// collection (server names and the names planned for earlier templates)
// and grows like the restore's; `serverNames` are the bare names declared on
// the server. Sends nothing and logs nothing.
SDWANTemplatePlan planSDWANTemplate(const SDWANTemplate& tmpl, bool legacy, bool noDefaultMeta,
                                    bool noIPv6, MetafieldColletcion& known,
                                    const std::set<std::string>& serverNames);

// Plans every selected template of `document`, in restore order. Per
// template it sends the fill's ADOM query and, unless `plan.DryRun`, lists
// the template's members; `layouts` receives each planned template's layout
// flag by its index in the document, for the restore to reuse. A failed ADOM
// query ends planning with "impossible to plan SDWAN template %s: %s".
util::Result<void> buildSDWANPlan(OrvaneClient& client, const SDWANData& document,
                                  const std::string& adomFilter, const std::string& templateName,
                                  const std::set<std::string>& serverNames, SDWANPlan& plan,
                                  std::vector<std::optional<bool>>& layouts);

// The plan as text for a person, or as JSON (one object, indented). Both
// depend on the plan alone: equal plans give equal bytes.
std::string renderSDWANPlanText(const SDWANPlan& plan);
std::string renderSDWANPlanJson(const SDWANPlan& plan);

// JSON when `path` ends in ".json", text otherwise.
std::string renderSDWANPlanFor(const std::string& path, const SDWANPlan& plan);

}  // namespace orvlib
