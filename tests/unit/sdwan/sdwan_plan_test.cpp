/*
 * Checks the plan that describes a restore before it runs: which variables, members and
 * assignments a template leads to, and how the plan reads as text and as JSON. Most tests build a
 * small template and call planSDWANTemplate directly, which needs no HTTP. The last fixture runs
 * buildSDWANPlan against scripted replies, where ADOM and member data come from the server. Names
 * already met are kept in a collection that the caller passes from one template to the next, so
 * the order of planning affects the result.
 */
#include "orvanelib/sdwan/sdwan_plan.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fake_http.hpp"
#include "tests/support/helpers.hpp"

namespace {

using orvlib::SDWANTemplate;
using orvlib::SDWANTemplateInterface;
using orvlib::SDWANTemplateInterfaceParameters;
using orvlib::SDWANVariableOrigin;
using Strings = std::vector<std::string>;

// The defaults' IPv6 settings, with the given IPv4 ones.
SDWANTemplateInterfaceParameters ipv4Params(std::string device, std::string gateway,
                                            std::string source = "0.0.0.0",
                                            std::uint64_t cost = 5) {
  return testing_support::params(std::move(device), std::move(gateway), "2001:db8::1",
                                 std::move(source), "::", cost);
}

// FW1 agrees with the defaults, FW2 has its own gateway, FW3 no entry.
SDWANTemplateInterface threeDevices() {
  // One interface that shows three situations at once: an entry equal to the defaults, an entry
  // that differs, and no entry. The Physical list decides which devices are mapped, whether or not
  // they have parameters.
  SDWANTemplateInterface iface;
  iface.Member = "wan1-member";
  iface.Physical = {{"FW1", "root", "device", "port1"},
                    {"FW2", "root", "device", "port2"},
                    {"FW3", "root", "device", "port3"}};
  // The device entries carry cost 9 against the default 5, yet the expected variable lists below
  // hold none for cost. Only the interface, gateways and sources can become variables.
  iface.Parameters = {ipv4Params("", "192.0.2.1"), ipv4Params("FW1", "192.0.2.1", "0.0.0.0", 9),
                      ipv4Params("FW2", "198.51.100.1", "0.0.0.0", 9)};
  return iface;
}

// The names given here show up in the references: template "T" and zone "wan" lead to $(1_T wan
// 1if), where the number before the suffix is the position of the interface.
SDWANTemplate templateOf(std::string adom, std::string name, std::string zone,
                         std::vector<SDWANTemplateInterface> interfaces) {
  SDWANTemplate tmpl;
  tmpl.Adom = std::move(adom);
  tmpl.Name = std::move(name);
  tmpl.Zone.push_back({std::move(zone), std::move(interfaces)});
  return tmpl;
}

Strings namesOf(const orvlib::SDWANTemplatePlan& plan) {
  Strings names;
  for (const auto& v : plan.Variables) names.push_back(v.Reference);
  return names;
}

// Joins the values in plan order, each followed by a space, so expected strings end in one too. A
// reference that was planned twice would show its devices twice, and an unknown one gives an empty
// string.
std::string valuesOf(const orvlib::SDWANTemplatePlan& plan, std::string_view reference) {
  std::string out;
  for (const auto& v : plan.Variables) {
    if (v.Reference != reference) continue;
    for (const auto& value : v.Values) out += value.Device + "=" + value.Value + " ";
  }
  return out;
}

orvlib::SDWANTemplatePlan planOf(const SDWANTemplate& tmpl, bool legacy, bool noDefaultMeta,
                                 bool noIPv6) {
  // A fresh collection and an empty set of server names make each variable new. Tests about reused
  // names have to call planSDWANTemplate themselves.
  orvlib::MetafieldColletcion known;
  return orvlib::planSDWANTemplate(tmpl, legacy, noDefaultMeta, noIPv6, known, {});
}

TEST(SdwanPlan, VariablesValuesAndMemberFollowTheSwitches) {
  struct Case {
    const char* what;
    bool noDefaultMeta;
    bool noIPv6;
    Strings variables;
    std::string gatewayValues;  // of $(1_T wan 1g4)
    std::string memberGateway6;
    Strings literal;
  };
  // With -no-default-meta a field keeps its variable only if the device entries differ among
  // themselves: FW1 and FW2 have different gateways but the same sources. With -no-ipv6 both IPv6
  // fields lose theirs regardless of the values. A field without a variable is written to the
  // member as a plain value, and the last column names the switch responsible.
  const Case cases[] = {
      {"no switch",
       false,
       false,
       {"$(1_T wan 1if)", "$(1_T wan 1g4)", "$(1_T wan 1g6)", "$(1_T wan 1s4)", "$(1_T wan 1s6)"},
       "FW1=192.0.2.1 FW2=198.51.100.1 FW3=192.0.2.1 ",
       "$(1_T wan 1g6)",
       {}},
      // The device entries disagree on the gateway only, so only it (and
      // the interface) keeps a variable; FW3 without an entry gets no value.
      {"-no-default-meta",
       true,
       false,
       {"$(1_T wan 1if)", "$(1_T wan 1g4)"},
       "FW1=192.0.2.1 FW2=198.51.100.1 ",
       "2001:db8::1",
       {"gateway6 (-no-default-meta)", "source (-no-default-meta)", "source6 (-no-default-meta)"}},
      {"-no-ipv6",
       false,
       true,
       {"$(1_T wan 1if)", "$(1_T wan 1g4)", "$(1_T wan 1s4)"},
       "FW1=192.0.2.1 FW2=198.51.100.1 FW3=192.0.2.1 ",
       "2001:db8::1",
       {"gateway6 (-no-ipv6)", "source6 (-no-ipv6)"}},
  };
  for (const auto& c : cases) {
    auto plan =
        planOf(templateOf("A", "T", "wan", {threeDevices()}), false, c.noDefaultMeta, c.noIPv6);
    EXPECT_EQ(namesOf(plan), c.variables) << c.what;
    EXPECT_EQ(valuesOf(plan, "$(1_T wan 1g4)"), c.gatewayValues) << c.what;
    // The interface variable is the same under each switch, because its values come from the
    // physical mapping and not from the parameters. FW3 therefore has one here even where it has
    // no gateway value.
    EXPECT_EQ(valuesOf(plan, "$(1_T wan 1if)"), "FW1=port1 FW2=port2 FW3=port3 ") << c.what;
    ASSERT_EQ(plan.Members.size(), 1u) << c.what;
    const auto& member = plan.Members[0];
    EXPECT_EQ(member.Record.Interface, Strings{"$(1_T wan 1if)"}) << c.what;
    EXPECT_EQ(member.Record.Gateway6, c.memberGateway6) << c.what;
    EXPECT_EQ(member.Record.Zone, "wan") << c.what;
    EXPECT_EQ(member.LiteralBySwitch, c.literal) << c.what;
    // Assignment follows the mapped devices, so FW3 is included although it has no parameter
    // entry.
    ASSERT_EQ(plan.Assignment.size(), 3u) << c.what;
    EXPECT_EQ(plan.Assignment[2].Name, "FW3") << c.what;
  }
}

TEST(SdwanPlan, NamesAreCutLikeTheRestoreCutsThem) {
  // A legacy ADOM puts virtual-wan-link in the names; the long template
  // name is cut down to 35 bytes.
  auto plan =
      planOf(templateOf("A", "BranchOfficeTemplate", "wan", {threeDevices()}), true, false, false);
  ASSERT_FALSE(plan.Variables.empty());
  // The limit covers the whole reference with its $( and ). Uncut it would be 46 bytes; keeping
  // the first and last four letters of the template name, joined by "_", gives 11 + 1 + 16 + 1 + 3
  // = 32 bytes, plus 3 for the wrapping.
  EXPECT_EQ(plan.Variables[0].Reference, "$(1_Bran_late virtual-wan-link 1if)");
  // The fixed name replaces the zone in a legacy ADOM, and the member record itself carries no
  // zone.
  EXPECT_EQ(plan.Members[0].Record.Zone, "");
}

TEST(SdwanPlan, ReusedNamesSayWhereTheyComeFrom) {
  orvlib::MetafieldColletcion known;
  // The collection stores a name in its $( ) form, while the set of server names holds it bare.
  // Both entries here stand for the same variable.
  known.addElement("", "", "$(1_T wan 1g4)", "");
  const std::set<std::string> onServer = {"1_T wan 1g4"};
  auto first = orvlib::planSDWANTemplate(templateOf("A", "T", "wan", {threeDevices()}), false,
                                         false, false, known, onServer);
  // The same template name in another ADOM finds every name known.
  auto second = orvlib::planSDWANTemplate(templateOf("B", "T", "wan", {threeDevices()}), false,
                                          false, false, known, onServer);
  std::map<std::string, SDWANVariableOrigin> origins;
  for (const auto& v : first.Variables) origins[v.Reference] = v.Origin;
  EXPECT_EQ(origins["$(1_T wan 1if)"], SDWANVariableOrigin::Declared);
  EXPECT_EQ(origins["$(1_T wan 1g4)"], SDWANVariableOrigin::OnServer);
  // A name that is both on the server and already known reports OnServer, so the server wins over
  // the earlier template.
  for (const auto& v : second.Variables) {
    const auto expected = v.Reference == "$(1_T wan 1g4)" ? SDWANVariableOrigin::OnServer
                                                          : SDWANVariableOrigin::EarlierInRun;
    EXPECT_EQ(v.Origin, expected) << v.Reference;
  }
}

TEST(SdwanPlan, InterfacesWithoutDevicesAreAddedByName) {
  // Without a Physical entry the member name itself becomes the interface. It is longer than 15
  // characters, so its first 14 and a "0" remain: "a-very-long-me0".
  SDWANTemplateInterface unmapped;
  unmapped.Member = "a-very-long-member-name";
  unmapped.Parameters = {ipv4Params("", "10.0.0.1")};
  SDWANTemplateInterface statik;
  // A static mapping names a port but no device, so the port goes straight into the record and
  // nothing is left to assign.
  statik.Physical = {{"", "", "static", "port7"}};
  auto plan = planOf(templateOf("A", "T", "wan", {unmapped, statik}), false, false, false);
  ASSERT_EQ(plan.Members.size(), 2u);
  EXPECT_EQ(plan.Members[0].Record.Interface, Strings{"a-very-long-me0"});
  EXPECT_EQ(plan.Members[0].Record.Gateway, "10.0.0.1");
  // The gateway is a plain value here because no device needs a variable. No switch caused that,
  // so the list of switch-made literals stays empty.
  EXPECT_TRUE(plan.Members[0].LiteralBySwitch.empty());
  EXPECT_EQ(plan.Members[1].Record.Interface, Strings{"port7"});
  // Positions count from 1, as in the document, while the index into Members counts from 0.
  EXPECT_EQ(plan.Members[1].Position, 2u);
  EXPECT_TRUE(plan.Variables.empty());
  EXPECT_TRUE(plan.Assignment.empty());
}

orvlib::SDWANPlan samplePlan() {
  orvlib::SDWANPlan plan;
  plan.File = "sdwan.xml";
  plan.DryRun = true;
  SDWANTemplateInterface iface;
  iface.Member = "wan1";
  iface.Physical = {{"FW1", "root", "device", "port1"}};
  iface.Parameters = {ipv4Params("", "192.0.2.1")};
  plan.Templates.push_back(planOf(templateOf("A", "T", "wan", {iface}), false, false, false));
  // Set by hand because planSDWANTemplate never receives the members on the server. The renderers
  // use it to explain why the deletions are unknown.
  plan.Templates.back().ExistingNote = "not read in a dry run";
  return plan;
}

TEST(SdwanPlan, TextForm) {
  // The whole text is compared, so a change in spacing, order or wording of the rendering has to
  // be repeated here. Each variable lists its value per device and VDOM below it.
  EXPECT_EQ(orvlib::renderSDWANPlanText(samplePlan()),
            "SD-WAN restore plan\n"
            "File: sdwan.xml\n"
            "Run: dry run\n"
            "Switches: none\n"
            "Templates: 1\n"
            "\n"
            "Template T in ADOM A (members under system/sdwan)\n"
            "  Create: template T (filled in place when it exists)\n"
            "  Delete members: unknown (not read in a dry run)\n"
            "  Add members: 1\n"
            "    1. $(1_T wan 1if) zone wan  (document: zone wan, interface 1, member \"wan1\")\n"
            "       status enable, cost 5, priority 1, weight 10, volume-ratio 1\n"
            "       gateway \"$(1_T wan 1g4)\", gateway6 \"$(1_T wan 1g6)\", source \"$(1_T wan "
            "1s4)\", source6 \"$(1_T wan 1s6)\"\n"
            "  Variables: 5\n"
            "    $(1_T wan 1if)  declare\n"
            "       FW1/root = \"port1\"\n"
            "    $(1_T wan 1g4)  declare\n"
            "       FW1/root = \"192.0.2.1\"\n"
            "    $(1_T wan 1g6)  declare\n"
            "       FW1/root = \"2001:db8::1\"\n"
            "    $(1_T wan 1s4)  declare\n"
            "       FW1/root = \"0.0.0.0\"\n"
            "    $(1_T wan 1s6)  declare\n"
            "       FW1/root = \"::\"\n"
            "  Assign to: FW1/root\n");
}

TEST(SdwanPlan, JsonFormHoldsTheSamePlan) {
  const std::string text = orvlib::renderSDWANPlanJson(samplePlan());
  // Two renderings of equally built plans must match byte for byte, so the output may not depend
  // on anything outside the plan.
  EXPECT_EQ(text, orvlib::renderSDWANPlanJson(samplePlan()));
  auto root = boost::json::parse(text).as_object();
  EXPECT_EQ(root.at("dry-run"), true);
  const auto& tmpl = root.at("templates").at(0).as_object();
  EXPECT_EQ(tmpl.at("layout"), "sdwan");
  // "read" set to false lets a reader tell members that were not fetched from a template that has
  // none.
  EXPECT_EQ(tmpl.at("delete-members").at("read"), false);
  EXPECT_EQ(tmpl.at("add-members").at(0).at("member").at("gateway"), "$(1_T wan 1g4)");
  // The JSON names a variable without $( ), whereas member fields such as the gateway above keep
  // the full reference.
  EXPECT_EQ(tmpl.at("variables").at(0).at("name"), "1_T wan 1if");
  EXPECT_EQ(tmpl.at("variables").at(0).at("values").at(0).at("value"), "port1");
  EXPECT_EQ(tmpl.at("assign").at(0).at("name"), "FW1");
  // Only the end of the file name picks the format: ".JSON" in the middle still gives text, and a
  // name ending in ".json" gives JSON.
  EXPECT_EQ(orvlib::renderSDWANPlanFor("x.JSON.txt", samplePlan()).substr(0, 8), "SD-WAN r");
  EXPECT_EQ(orvlib::renderSDWANPlanFor("p.json", samplePlan()), text);
}

class BuildPlanTest : public testing_support::ClientTest {
 protected:
  void answerAdom() {
    http.answer(R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u",)"
                R"("data":{"name":"A","os_ver":"6.0","mr":4}}]})");
  }
};

TEST_F(BuildPlanTest, ReadsTheLayoutOfEachSelectedTemplateAndTheMembersOutsideADryRun) {
  orvlib::SDWANData document;
  // The ADOM filter "A" leaves out the second template. The dry run has no name filter and selects
  // T and U; the other run selects only U.
  document.Template = {templateOf("A", "T", "wan", {threeDevices()}),
                       templateOf("B", "T", "wan", {threeDevices()}),
                       templateOf("A", "U", "wan", {threeDevices()})};
  for (bool dryRun : {true, false}) {
    http.posts.clear();
    answerAdom();
    // The ADOM is queried once per selected template, even when two of them share it, so the dry
    // run needs two replies.
    if (dryRun) answerAdom();
    if (!dryRun) {
      http.answer(R"({"result":[{"status":{"code":0,"message":"OK"},"url":"u",)"
                  R"("data":[{"interface":["old"],"seq-num":4}]}]})");
    }
    orvlib::SDWANPlan plan;
    plan.DryRun = dryRun;
    std::vector<std::optional<bool>> layouts;
    ASSERT_TRUE(
        orvlib::buildSDWANPlan(client, document, "A", dryRun ? "" : "U", {}, plan, layouts));
    // There is one entry per template of the document, not per selected one, so indexes match
    // document.Template.
    ASSERT_EQ(layouts.size(), 3u);
    // This tests whether the optional is empty, not the bool inside it: a skipped template gets no
    // layout. The comparison with false in the dry run needs an optional that is set and holds
    // false, meaning not legacy.
    EXPECT_FALSE(layouts[1]);
    if (dryRun) {
      EXPECT_EQ(http.posts.size(), 2u);
      ASSERT_EQ(plan.Templates.size(), 2u);
      EXPECT_EQ(plan.Templates[0].ExistingNote, "not read in a dry run");
      EXPECT_EQ(layouts[0], false);
    } else {
      ASSERT_EQ(http.posts.size(), 2u);
      // Outside a dry run the second request lists the current members, and its path must match
      // the layout found by the ADOM query just before.
      EXPECT_NE(http.posts[1].body.find("/pm/config/adom/A/wanprof/U/system/sdwan/members/"),
                std::string::npos);
      ASSERT_EQ(plan.Templates.size(), 1u);
      ASSERT_TRUE(plan.Templates[0].ExistingMembers);
      EXPECT_EQ(plan.Templates[0].ExistingMembers->at(0).SeqNum, 4u);
    }
  }
  // The fill's own log lines stay out of a plan.
  EXPECT_EQ(logText.find("Adding Interface"), std::string::npos) << logText;
  EXPECT_EQ(logText.find("Associate metafield"), std::string::npos) << logText;
}

}  // namespace
