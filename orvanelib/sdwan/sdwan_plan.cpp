/*
 * Works out what an SD-WAN restore will write and renders it as text or JSON. Planning takes the
 * selected templates in document order, asks for the layout of the template's ADOM, and runs the
 * fill against a recorder that turns its calls into planned members, variables, values and
 * assignments. One collection of known variable names is handed from template to template, so
 * their order decides which template declares a name and which reuses it. The members on the
 * server are looked up after a template is planned, and a failure there becomes a note, not an
 * error. The renderers work from the finished plan alone.
 */
#include "orvanelib/sdwan/sdwan_plan.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "orvanelib/sdwan/sdwan_fill.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvlib {

namespace {

// While a plan is worked out, the fill's own log lines ("Adding Interface",
// "Meta field ... will be reused") would describe writes that do not
// happen; they go nowhere until the guard ends.
class QuietLibraryLog {
 public:
  // The current logger is fetched in the initialiser, before the body installs quiet_, so
  // previous_ refers to the logger to go back to. Two measures silence quiet_: its level is raised
  // to Critical, and its writer drops whatever still gets through.
  QuietLibraryLog() : previous_(log()) {
    quiet_.setLevel(util::Level::Critical);
    quiet_.setWriter([](std::string_view) {});
    setLogger(quiet_);
  }
  // The destructor body runs before the members are destroyed, so the previous logger is back in
  // place while quiet_ still exists. Nested guards have to end in reverse order of creation, as
  // local variables do.
  ~QuietLibraryLog() { setLogger(previous_); }
  // A copy would restore the logger a second time, possibly while another guard is active.
  QuietLibraryLog(const QuietLibraryLog&) = delete;
  QuietLibraryLog& operator=(const QuietLibraryLog&) = delete;

 private:
  util::Logger& previous_;
  util::Logger quiet_{"plan"};
};

bool isReference(std::string_view text) { return text.starts_with("$(") && text.ends_with(")"); }

// An address field of a member and the switches that can keep it literal.
struct AddressField {
  // Also the text that starts a LiteralBySwitch note, so changing it changes the rendered plan.
  std::string_view key;
  // A pointer to member, which lets addMember handle the four address fields in one loop.
  std::string SDWANTemplateDataInterface::*field;
  bool ipv6;
};
constexpr AddressField kAddressFields[] = {
    {"gateway", &SDWANTemplateDataInterface::Gateway, false},
    {"gateway6", &SDWANTemplateDataInterface::Gateway6, true},
    {"source", &SDWANTemplateDataInterface::Source, false},
    {"source6", &SDWANTemplateDataInterface::Source6, true},
};

// Takes the fill's changes down as a plan; every change succeeds.
class PlanRecorder : public SDWANFillWriter {
 public:
  // The plan and the server names are held by reference and must outlive the recorder. The two
  // switches do not steer the fill from here; addMember uses them to explain why an address stayed
  // literal.
  PlanRecorder(SDWANTemplatePlan& plan, bool noDefaultMeta, bool noIPv6,
               const std::set<std::string>& serverNames)
      : plan_(plan), noDefaultMeta_(noDefaultMeta), noIPv6_(noIPv6), serverNames_(serverNames) {}

  // addMember receives the finished record but not the document entry behind it, so the entry's
  // zone, position and member text are kept here for it. Without this call first, a member would
  // be labelled with the data of the interface before it.
  void beginInterface(const SDWANTemplateZone& zone, std::size_t position,
                      const SDWANTemplateInterface& iface) override {
    zone_ = zone.Name;
    position_ = position;
    member_ = iface.Member;
    // Only an interface with devices and default settings gets variables
    // for its addresses, so only there can a switch keep one literal.
    mapped_ =
        !iface.Physical.empty() && std::any_of(iface.Parameters.begin(), iface.Parameters.end(),
                                               [](const auto& p) { return p.Default; });
  }

  // The deletion is not recorded here, because the members it concerns are those on the server;
  // buildSDWANPlan fills ExistingMembers with them.
  util::Result<void> deleteMembers(const std::string&, bool, const std::string&) override {
    return {};
  }

  util::Result<void> declareMetafield(const std::string& bareName) override {
    // The name must be in declared_ before variable() runs, because variable() fixes the origin
    // when it creates the entry. The other way round, a name new to the run would be labelled
    // EarlierInRun.
    declared_.insert(bareName);
    (void)variable(util::goSprintf("$(%s)", bareName));
    return {};
  }

  util::Result<void> setValue(const std::string&, const std::string& device,
                              const std::string& vdom, const std::string& bareName,
                              const std::string& value) override {
    // variable() creates the entry when this template did not declare the name, so a reused
    // variable collects its values as well.
    auto& values = variable(util::goSprintf("$(%s)", bareName)).Values;
    auto same = std::find_if(values.begin(), values.end(), [&](const SDWANPlannedValue& v) {
      return v.Device == device && v.Vdom == vdom;
    });
    if (same != values.end()) {
      same->Value = value;
    } else {
      values.push_back({device, vdom, value});
    }
    return {};
  }

  util::Result<void> addMember(const SDWANTemplateDataInterface& record, const std::string&, bool,
                               const std::string&) override {
    SDWANPlannedMember member{zone_, position_, member_, record, {}};
    // Brings in names that no declaration or value call has registered yet; for a name already in
    // the plan the call changes nothing.
    for (const auto& name : record.Interface) {
      if (isReference(name)) (void)variable(name);
    }
    for (const auto& address : kAddressFields) {
      const std::string& value = record.*address.field;
      if (isReference(value)) {
        (void)variable(value);
      } else if (mapped_) {
        // The IPv6 switch is tested first, so with both switches on a literal gateway6 is noted as
        // "gateway6 (-no-ipv6)" and a literal gateway as "gateway (-no-default-meta)". With
        // -no-ipv6 alone, a literal gateway gets no note.
        if (address.ipv6 && noIPv6_) {
          member.LiteralBySwitch.push_back(std::string(address.key) + " (-no-ipv6)");
        } else if (noDefaultMeta_) {
          member.LiteralBySwitch.push_back(std::string(address.key) + " (-no-default-meta)");
        }
      }
    }
    plan_.Members.push_back(std::move(member));
    return {};
  }

  util::Result<void> assign(const std::vector<SDWANScopeMember>& scope, const std::string&,
                            const std::string&) override {
    for (const auto& entry : scope) {
      // Name and VDOM together identify an entry: hub1/root given twice is kept once, while
      // hub1/root and hub1/guest are both kept.
      bool known = std::any_of(
          plan_.Assignment.begin(), plan_.Assignment.end(),
          [&](const SDWANScopeMember& m) { return m.Name == entry.Name && m.Vdom == entry.Vdom; });
      if (!known) plan_.Assignment.push_back(entry);
    }
    return {};
  }

 private:
  // Finds or creates the plan's entry for a full reference. The result points into
  // plan_.Variables, where a later push_back can invalidate it, so callers must finish with it
  // before asking for another variable.
  SDWANPlannedVariable& variable(const std::string& reference) {
    auto found = index_.find(reference);
    if (found != index_.end()) return plan_.Variables[found->second];
    const std::string bare = bareName(reference);
    // Both sets hold bare names, hence the stripped form. A name found in neither was known to the
    // fill without being declared here or on the server, which leaves an earlier template of the
    // run.
    SDWANVariableOrigin origin = declared_.contains(bare)      ? SDWANVariableOrigin::Declared
                                 : serverNames_.contains(bare) ? SDWANVariableOrigin::OnServer
                                                               : SDWANVariableOrigin::EarlierInRun;
    // The size before push_back is the index the new entry gets: with two variables present, the
    // third is stored under 2.
    index_.emplace(reference, plan_.Variables.size());
    plan_.Variables.push_back({reference, origin, {}});
    return plan_.Variables.back();
  }

  SDWANTemplatePlan& plan_;
  bool noDefaultMeta_;
  bool noIPv6_;
  const std::set<std::string>& serverNames_;
  std::set<std::string> declared_;
  // Holds positions and not pointers, since positions stay valid when the vector grows. That
  // relies on entries of plan_.Variables being neither removed nor reordered while recording.
  std::map<std::string, std::size_t> index_;
  std::string zone_;
  std::size_t position_ = 0;
  std::string member_;
  bool mapped_ = false;
};

// ---- text -----------------------------------------------------------------

std::string switchesText(const SDWANPlan& plan) {
  std::string text;
  if (plan.NoDefaultMeta) text += " -no-default-meta";
  if (plan.NoIPv6) text += " -no-ipv6";
  // Both switches append a leading space and substr(1) cuts the first one, so " -no-default-meta
  // -no-ipv6" becomes "-no-default-meta -no-ipv6".
  return text.empty() ? "none" : text.substr(1);
}

std::string originText(SDWANVariableOrigin origin) {
  switch (origin) {
    case SDWANVariableOrigin::Declared:
      return "declare";
    case SDWANVariableOrigin::OnServer:
      return "reuse (already on the server)";
    case SDWANVariableOrigin::EarlierInRun:
      return "reuse (declared earlier in this restore)";
  }
  return "";
}

// Short keys for the "action" field of the JSON, kept apart from originText so that the wording
// for people can change without affecting programs that read the JSON.
std::string originKey(SDWANVariableOrigin origin) {
  switch (origin) {
    case SDWANVariableOrigin::Declared:
      return "declare";
    case SDWANVariableOrigin::OnServer:
      return "reuse-server";
    case SDWANVariableOrigin::EarlierInRun:
      return "reuse-run";
  }
  return "";
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    // The test is on the text so far, not on the item's index, so an empty first item leaves no
    // separator: "" and "a" joined give "a".
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string existingText(const SDWANTemplatePlan& plan) {
  // An unread list and an empty list are different answers: the first prints "unknown" with the
  // reason, the second "none". A member on two ports prints like "port1,port2 (seq-num 3)".
  if (!plan.ExistingMembers) return "unknown (" + plan.ExistingNote + ")";
  if (plan.ExistingMembers->empty()) return "none";
  std::vector<std::string> items;
  for (const auto& member : *plan.ExistingMembers) {
    items.push_back(
        util::goSprintf("%s (seq-num %d)", joined(member.Interface, ","), member.SeqNum));
  }
  return joined(items, ", ");
}

void memberText(std::string& out, std::size_t number, const SDWANPlannedMember& member) {
  const auto& r = member.Record;
  out += util::goSprintf("    %d. %s", number, joined(r.Interface, ","));
  if (!r.Zone.empty()) out += " zone " + r.Zone;
  out += util::goSprintf("  (document: zone %s, interface %d, member %q)\n", member.Zone,
                         member.Position, member.DocumentMember);
  // A Status of 1 prints as "enable" and any other value as "disable".
  out += util::goSprintf("       status %s, cost %d, priority %d, weight %d, volume-ratio %d\n",
                         r.Status == 1 ? "enable" : "disable", r.Cost, r.Priority, r.Weight,
                         r.VolumeRatio);
  // Quoting with %q keeps an unset address visible as "" in the line.
  out += util::goSprintf("       gateway %q, gateway6 %q, source %q, source6 %q\n", r.Gateway,
                         r.Gateway6, r.Source, r.Source6);
  if (!member.LiteralBySwitch.empty()) {
    out += "       literal, no variable: " + joined(member.LiteralBySwitch, ", ") + "\n";
  }
}

void templateText(std::string& out, const SDWANTemplatePlan& plan) {
  out += util::goSprintf("\nTemplate %s in ADOM %s (members under %s)\n", plan.Name, plan.Adom,
                         plan.Legacy ? "system/virtual-wan-link" : "system/sdwan");
  out += "  Create: template " + plan.Name + " (filled in place when it exists)\n";
  out += "  Delete members: " + existingText(plan) + "\n";
  out += util::goSprintf("  Add members: %d\n", plan.Members.size());
  // Numbers the members across the whole template from 1, unlike Position, which starts again in
  // each zone.
  std::size_t number = 0;
  for (const auto& member : plan.Members) memberText(out, ++number, member);
  out += util::goSprintf("  Variables: %d\n", plan.Variables.size());
  for (const auto& variable : plan.Variables) {
    out += "    " + variable.Reference + "  " + originText(variable.Origin) + "\n";
    for (const auto& value : variable.Values) {
      out += util::goSprintf("       %s/%s = %q\n", value.Device, value.Vdom, value.Value);
    }
  }
  std::vector<std::string> scope;
  for (const auto& entry : plan.Assignment) scope.push_back(entry.Name + "/" + entry.Vdom);
  out += "  Assign to: " + (scope.empty() ? std::string("no device") : joined(scope, ", ")) + "\n";
}

// ---- JSON -----------------------------------------------------------------

boost::json::object templateJson(const SDWANTemplatePlan& plan) {
  boost::json::object o;
  o["adom"] = plan.Adom;
  o["name"] = plan.Name;
  o["layout"] = plan.Legacy ? "virtual-wan-link" : "sdwan";
  boost::json::object existing;
  // "read" tells a reader which key follows: "members", possibly empty, when it is true, and
  // "note" when it is false.
  existing["read"] = plan.ExistingMembers.has_value();
  if (plan.ExistingMembers) {
    boost::json::array members;
    for (const auto& member : *plan.ExistingMembers) {
      boost::json::array names;
      for (const auto& name : member.Interface) names.emplace_back(name);
      members.push_back(boost::json::object{{"interface", names}, {"seq-num", member.SeqNum}});
    }
    existing["members"] = std::move(members);
  } else {
    existing["note"] = plan.ExistingNote;
  }
  o["delete-members"] = std::move(existing);
  boost::json::array members;
  for (const auto& member : plan.Members) {
    boost::json::array literal;
    for (const auto& item : member.LiteralBySwitch) literal.emplace_back(item);
    members.push_back(boost::json::object{{"document-zone", member.Zone},
                                          {"position", member.Position},
                                          {"document-member", member.DocumentMember},
                                          {"member", toJson(member.Record)},
                                          {"literal-by-switch", std::move(literal)}});
  }
  o["add-members"] = std::move(members);
  boost::json::array variables;
  for (const auto& variable : plan.Variables) {
    boost::json::array values;
    for (const auto& value : variable.Values) {
      values.push_back(boost::json::object{
          {"device", value.Device}, {"vdom", value.Vdom}, {"value", value.Value}});
    }
    variables.push_back(boost::json::object{{"name", bareName(variable.Reference)},
                                            {"reference", variable.Reference},
                                            {"action", originKey(variable.Origin)},
                                            {"values", std::move(values)}});
  }
  o["variables"] = std::move(variables);
  boost::json::array scope;
  for (const auto& entry : plan.Assignment) scope.push_back(toJson(entry));
  o["assign"] = std::move(scope);
  return o;
}

// Two-space indentation, keys in insertion order.
void pretty(std::string& out, const boost::json::value& value, int depth) {
  // `indent` is for the closing bracket and `inner` for the entries: at depth 1 they are two and
  // four spaces. The opening bracket gets no indentation because the caller has already written
  // the start of its line.
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  const std::string inner(static_cast<std::size_t>(depth + 1) * 2, ' ');
  // Empty objects and arrays fail both tests and reach serialize below with the scalars, so they
  // print on one line as {} or [].
  if (value.is_object() && !value.get_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& member : value.get_object()) {
      if (!first) out += ",\n";
      first = false;
      // Serializing the key as a JSON string adds the quotes and escapes special characters in it.
      out += inner + boost::json::serialize(boost::json::value(member.key())) + ": ";
      pretty(out, member.value(), depth + 1);
    }
    out += "\n" + indent + "}";
  } else if (value.is_array() && !value.get_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& item : value.get_array()) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      pretty(out, item, depth + 1);
    }
    out += "\n" + indent + "]";
  } else {
    out += boost::json::serialize(value);
  }
}

}  // namespace

bool sdwanSelected(const SDWANTemplate& tmpl, const std::string& adomFilter,
                   const std::string& templateName) {
  return (adomFilter.empty() || adomFilter == tmpl.Adom) &&
         (templateName.empty() || templateName == tmpl.Name);
}

SDWANTemplatePlan planSDWANTemplate(const SDWANTemplate& tmpl, bool legacy, bool noDefaultMeta,
                                    bool noIPv6, MetafieldColletcion& known,
                                    const std::set<std::string>& serverNames) {
  SDWANTemplatePlan plan;
  plan.Adom = tmpl.Adom;
  plan.Name = tmpl.Name;
  plan.Legacy = legacy;
  PlanRecorder recorder(plan, noDefaultMeta, noIPv6, serverNames);
  // The guard ends when this function returns, so the caller's logging is silent for the length of
  // one fill.
  QuietLibraryLog quiet;
  // The fill runs with dryRun false even for the plan of a dry run, because a dry fill counts
  // names without handing its changes to the writer. The counter is required by the signature and
  // is not used afterwards.
  int count = 0;
  // The recorder refuses nothing, so the fill runs to its end.
  (void)sdwanFillTemplateIn(recorder, tmpl, legacy, noDefaultMeta, noIPv6, false, count, known);
  return plan;
}

util::Result<void> buildSDWANPlan(OrvaneClient& client, const SDWANData& document,
                                  const std::string& adomFilter, const std::string& templateName,
                                  const std::set<std::string>& serverNames, SDWANPlan& plan,
                                  std::vector<std::optional<bool>>& layouts) {
  MetafieldColletcion known;
  known.newMFC();
  // Seeding the collection in the "$(name)" form makes the fill treat the server's variables as
  // declared already. The same collection then gathers the names of the planned templates, so a
  // name declared by the first one is reused by the second.
  for (const auto& name : serverNames) known.addElement(adomFilter, "", "$(" + name + ")", "");
  // One slot per document template keeps the indices aligned when some are skipped: of three
  // templates with just the second selected, slots 0 and 2 stay empty.
  layouts.assign(document.Template.size(), std::nullopt);
  for (std::size_t i = 0; i < document.Template.size(); ++i) {
    const auto& tmpl = document.Template[i];
    if (!sdwanSelected(tmpl, adomFilter, templateName)) continue;
    auto legacy = sdwanAdomLayout(client, tmpl.Adom);
    // Tests whether the query succeeded, not the flag, which is *legacy; a layout of false passes.
    // On failure the plans and layouts of earlier templates stay filled in.
    if (!legacy) {
      return util::errorf("impossible to plan SDWAN template %s: %s", tmpl.Name, legacy.error());
    }
    layouts[i] = *legacy;
    auto templatePlan =
        planSDWANTemplate(tmpl, *legacy, plan.NoDefaultMeta, plan.NoIPv6, known, serverNames);
    // The planned fill does not depend on the existing members, so a list that cannot be read
    // leaves the plan usable and is explained in ExistingNote.
    if (plan.DryRun) {
      templatePlan.ExistingNote = "not read in a dry run";
    } else if (auto existing = SDWANGetAllMemberInterface(client, tmpl.Adom, *legacy, tmpl.Name);
               existing) {
      templatePlan.ExistingMembers = std::move(*existing);
    } else {
      templatePlan.ExistingNote = "cannot be read: " + existing.error().text;
    }
    plan.Templates.push_back(std::move(templatePlan));
  }
  return {};
}

std::string renderSDWANPlanText(const SDWANPlan& plan) {
  std::string out = "SD-WAN restore plan\n";
  out += "File: " + plan.File + "\n";
  // The std::string is needed because both operands would otherwise be C strings, which cannot be
  // joined with +.
  out += std::string("Run: ") + (plan.DryRun ? "dry run" : "restore") + "\n";
  out += "Switches: " + switchesText(plan) + "\n";
  out += util::goSprintf("Templates: %d\n", plan.Templates.size());
  for (const auto& tmpl : plan.Templates) templateText(out, tmpl);
  return out;
}

std::string renderSDWANPlanJson(const SDWANPlan& plan) {
  boost::json::object o;
  o["file"] = plan.File;
  o["dry-run"] = plan.DryRun;
  o["no-default-meta"] = plan.NoDefaultMeta;
  o["no-ipv6"] = plan.NoIPv6;
  boost::json::array templates;
  for (const auto& tmpl : plan.Templates) templates.push_back(templateJson(tmpl));
  o["templates"] = std::move(templates);
  std::string out;
  pretty(out, o, 0);
  return out + "\n";
}

std::string renderSDWANPlanFor(const std::string& path, const SDWANPlan& plan) {
  // The comparison is case-sensitive: "plan.json" selects JSON and "plan.JSON" selects text.
  return path.ends_with(".json") ? renderSDWANPlanJson(plan) : renderSDWANPlanText(plan);
}

}  // namespace orvlib
