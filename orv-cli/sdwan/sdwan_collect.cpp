/*
 * Collects the SD-WAN profiles of a 6.4 server, ADOM by ADOM, and writes them as one document.
 * collectSdWAN checks the version, picks the user ADOMs and takes their reads from OrderedReads in
 * listing order, so the templates keep that order with any number of lanes. For each ADOM,
 * collectAdom adds the templates first and then fills in platforms, zones and members, each step
 * working on what the previous one left. An error returned by these steps ends the run before the
 * file is written.
 */
#include "orv-cli/sdwan/sdwan_collect.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "orv-cli/read_lanes.hpp"
#include "orv-cli/sdwan/sdwan_members.hpp"
#include "orvanelib/inventory/queries.hpp"
#include "orvanelib/sdwan/sdwan_queries.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/file.hpp"

namespace orvcli {

namespace {

using orvlib::SDWANData;
using orvlib::SDWANTemplate;
using orvlib::SDWANTemplateInterface;
using orvlib::SDWANTemplateInterfacePhysical;
using orvlib::SDWANTemplateZone;

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(separator, start);
    pieces.emplace_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return pieces;
}

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so the plus is removed by hand. "+7" gives 7,
  // while "+-7" has to be refused here because the rest alone would parse.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: an overflow sets `ec`, whereas "7x" parses as 7 and shows only in
  // `end` stopping short.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads the SD-WAN members of one profile and files its interfaces into
// zones. Zones come in the order in which the members first name them, so
// that the same server always gives the same document.
util::Result<void> collectZones(orvlib::OrvaneClient& client, SDWANTemplate& t,
                                const std::string& adom, std::int64_t major, std::uint64_t minor,
                                const AdomLicence& licence) {
  const bool legacy = major == 6 && minor == 2;
  if (legacy) {
    orvlib::log().debug("No zones because ADOM is 6.2, so we will create default one in xml");
  }
  auto detail = orvlib::GetSDWANProfileDetail(client, adom, t.Name, legacy);
  if (!detail) {
    // An invalid URL counts as the profile detail not being there: it is reported, the template
    // stays without zones and the collection goes on. Other errors stop it.
    if (!isInvalidUrl(detail.error())) {
      if (legacy) {
        return util::errorf("fail to get SD-WAN profile for ADOM %s, error: %s", adom,
                            detail.error());
      }
      return util::errorf("fail to get SD-WAN profile detail (not 6.2) for ADOM: %s, error: %s",
                          adom, detail.error());
    }
    reportMissing("No central SD-WAN profile for ADOM: %s: ", adom, licence);
    return {};
  }
  auto& members = detail->Result[0].Data.Members;
  // With every member under this one name, the grouping below yields a single zone for a 6.2 ADOM,
  // or none when the profile has no members.
  if (legacy) {
    for (auto& member : members) member.Zone = {"virtual-wan-link"};
  }

  std::vector<SDWANTemplateZone> zones;
  for (const auto& member : members) {
    std::string zoneName;
    if (member.Zone.empty()) {
      // Every member of a 6.4 profile belongs to a zone; one that does not
      // is kept under an empty zone name so that its interfaces stay visible
      // in the document.
      orvlib::log().warning("SD-WAN member without zone in profile %s (ADOM %s)", t.Name, adom);
    } else {
      zoneName = member.Zone.front();
    }
    // Looked up anew for each member, since emplace_back may move the zones and invalidate an
    // earlier pointer. Members naming A, B, A give zone A with the interfaces of the first and
    // third, then zone B.
    SDWANTemplateZone* zone = nullptr;
    for (auto& z : zones) {
      if (z.Name == zoneName) zone = &z;
    }
    if (!zone) zone = &zones.emplace_back(SDWANTemplateZone{zoneName, {}});
    for (const auto& name : member.Interface) {
      SDWANTemplateInterface entry;
      entry.Physical.push_back(SDWANTemplateInterfacePhysical{"", "", "static", name});
      zone->Interface.push_back(std::move(entry));
    }
    for (const auto& name : member.Dynamic) {
      SDWANTemplateInterface entry;
      entry.Member = name;
      zone->Interface.push_back(std::move(entry));
    }
  }
  for (auto& zone : zones) {
    orvlib::log().debug("Adding zone to SD-WAN xml: %s", zone.Name);
    t.Zone.push_back(std::move(zone));
  }
  return {};
}

// One ADOM: its profiles, their devices' platforms, zones and members.
util::Result<void> collectAdom(orvlib::OrvaneClient& client, const orvlib::AdomStruct& adom,
                               std::int64_t major, SDWANData& data, const AdomLicence& licence) {
  const std::uint64_t minor = adom.Mr;
  orvlib::log().info("Inspecting ADOM \"%s\" version %d.%d\n", adom.Name, major, minor);

  auto profiles = orvlib::GetSDWANProfiles(client, adom.Name);
  if (!profiles) {
    orvlib::log().warning("fail to get SD-WAN profiles, error: %s", profiles.error());
    // For an invalid URL the ADOM simply contributes no templates and counts as done, so the other
    // ADOMs are still collected.
    if (!isInvalidUrl(profiles.error())) {
      return util::errorf("fail to get SD-WAN profiles, error: %s", profiles.error());
    }
    orvlib::log().debug("No central SD-WAN configuration for ADOM: %s ", adom.Name);
    return {};
  }
  const auto& list = profiles->Result[0].Data;
  orvlib::log().debug("Number of SD-WAN profiles in ADOM %s: %d", adom.Name, list.size());

  const std::string version = util::goSprintf("%d.%d", major, minor);
  for (const auto& profile : list) {
    SDWANTemplate t;
    t.Name = profile.Name;
    t.Adom = adom.Name;
    t.Version = version;
    for (const auto& scope : profile.Members) {
      t.Member.push_back(orvlib::SDWANTemplateMember{scope.Name, scope.Vdom, ""});
    }
    data.Template.push_back(std::move(t));
    orvlib::log().debug("Saving profile: %s (ADOM: %s, version: %s)", profile.Name, adom.Name,
                        version);
  }

  // Must follow the last push_back above, which could move the templates these pointers refer to.
  // Platforms are asked for per profile member, so a device in two profiles is queried twice.
  for (SDWANTemplate* t : templatesOf(data, adom.Name)) {
    for (auto& member : t->Member) {
      auto status = orvlib::GetDeviceStatus(client, member.Device);
      if (!status) return util::errorf("fail get device status, error: %s", status.error());
      member.Platform = status->Result[0].Data.Platform;
      orvlib::log().debug("Retrieved information for : %s (platform: %s) vdom: %s", member.Device,
                          member.Platform, member.Vdom);
    }
  }

  for (SDWANTemplate* t : templatesOf(data, adom.Name)) {
    if (auto r = collectZones(client, *t, adom.Name, major, minor, licence); !r) return r;
  }

  return resolveSdWANMembers(client, adom.Name, data, licence);
}

// The user ADOMs the server counts against its licence's maximum.
AdomLicence licenceOf(const std::vector<orvlib::AdomStruct>& adoms, std::int64_t maximum) {
  AdomLicence licence;
  // Starts one below the length of the listing, and each provider ADOM takes off one more: 10
  // listed with 2 providers give 7, which is within a maximum of 7 but not of 6.
  licence.count = static_cast<std::int64_t>(adoms.size()) - 1;
  for (const auto& a : adoms) {
    if (a.Mode == "provider") {
      --licence.count;
    } else {
      orvlib::log().trace("ADOM listing: %s", a.Name);
    }
  }
  licence.maximum = maximum;
  licence.withinMaximum = licence.maximum >= licence.count;
  orvlib::log().debug("Number of ADOMs: %d", licence.count);
  return licence;
}

// Each ADOM's templates are read into a document of its own; a name listed
// twice would see the templates of its first listing, so it is read alone.
std::size_t laneCount(const std::vector<const orvlib::AdomStruct*>& selected,
                      std::size_t parallel) {
  // With 4 lanes asked for, the names A, B, A give 1 and A, B, C give 4. A `parallel` of 0 is
  // returned as it is, and OrderedReads treats it as one lane.
  for (std::size_t i = 0; i < selected.size() && parallel > 1; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (selected[i]->Name == selected[j]->Name) return 1;
    }
  }
  return parallel;
}

util::Result<void> writeDocument(const SDWANData& data, const std::string& filename) {
  orvlib::log().debug("Destination filename: %s", filename);
  if (auto written = util::writeFileAtomic(filename, orvlib::encodeSDWANData(data), 0644);
      !written) {
    return util::errorf("fail to write SD-WAN config to file %s, error: %s", filename,
                        written.error());
  }
  orvlib::log().info("Saved SD-WAN config in: %s", filename);
  return {};
}

}  // namespace

util::Result<void> collectSdWAN(orvlib::OrvaneClient& client, const std::string& adom,
                                const std::string& filename, std::size_t parallel) {
  SDWANData data;
  data.Version = 1;
  data.Generated = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (client.Config.Auth) data.Hostname = client.Config.Auth->Hostname;

  auto status = orvlib::GetORVStatus(client);
  if (!status) return util::errorf("cannot retrieve ORV informations : %s", status.error());
  const auto& server = status->Result[0].Data;
  data.Platform = server.Platform;
  data.Serial = server.Serial;
  data.Firmware =
      util::goSprintf("%d.%d.%d-build%s", server.Major, server.Minor, server.Patch, server.Build);

  auto adomAnswer = orvlib::GetAcceptedAdoms(client);
  if (!adomAnswer) return util::errorf("cannot retrieve ADOMs : %s", adomAnswer.error());
  const std::vector<orvlib::AdomStruct> adoms = orvlib::adomsOf(*adomAnswer);

  auto pieces = split(data.Firmware, '.');
  // Whole components are compared, so 6.40 does not pass as 6.4. This is the server's version; an
  // ADOM on it may have another, such as the 6.2 that collectZones handles.
  if (pieces.size() < 2 || pieces[0] != "6" || pieces[1] != "4") {
    orvlib::log().info("Cannot process ORV as the version is %s and not %s", data.Firmware, "6.4");
    return util::errorf("cannot process ORV as the version is %s and not %s", data.Firmware, "6.4");
  }

  const AdomLicence licence = licenceOf(adoms, server.MaxAdom);

  // The ADOMs collected, in order; the others are only logged, in their place.
  std::vector<const orvlib::AdomStruct*> selected;
  // These filters must match those of the loop that takes the results, because its n-th take
  // stands for the n-th entry here. The pointers refer to elements of `adoms`, which therefore has
  // to stay unchanged.
  for (const auto& a : adoms) {
    if (!adom.empty() && adom != a.Name) continue;
    if (a.Mode != "provider") selected.push_back(&a);
  }
  const std::size_t lanes = laneCount(selected, parallel);
  struct AdomRead {
    util::Result<void> done;
    std::vector<SDWANTemplate> templates;
  };
  // What the lambda captures by reference is declared before `reads`, so on any return the threads
  // are joined while that data still exists. The cancel flag is not looked at, so an early return
  // waits for the ADOMs being read. With 4 lanes, at most 8 ADOMs are started and not yet taken.
  OrderedReads<AdomRead> reads(
      client, selected.size(), LaneShape{lanes, 2 * lanes},
      [&](orvlib::OrvaneClient& lane, std::size_t k, const std::atomic<bool>&) -> AdomRead {
        const orvlib::AdomStruct& a = *selected[k];
        auto major = parseInteger(std::string_view(a.OsVer).substr(0, a.OsVer.find('.')));
        if (!major) return {util::errorf("cannot find major version for %s", data.Firmware), {}};
        // On one lane the read runs inside take on the caller's thread, so it can write straight
        // into `data` and returns no templates. Several lanes run at once and `data` has no lock,
        // so each read fills its own document and the caller merges it.
        if (lanes <= 1) return {collectAdom(lane, a, *major, data, licence), {}};
        SDWANData own;
        auto done = collectAdom(lane, a, *major, own, licence);
        return {std::move(done), std::move(own.Template)};
      });

  bool matched = false;
  std::size_t taken = 0;
  for (const auto& a : adoms) {
    if (!adom.empty() && adom != a.Name) continue;
    if (a.Mode == "provider") {
      orvlib::log().debug("ADOM \"%s\" is not a user's ADOM, skipping.", a.Name);
      continue;
    }
    matched = true;
    AdomRead read = reads.take(taken++);
    // Results are taken in listing order, so the error returned belongs to the first failing ADOM
    // of the listing, even when a later one failed sooner.
    if (!read.done) return read.done;
    for (auto& t : read.templates) data.Template.push_back(std::move(t));
  }
  // Naming a provider ADOM ends here too, since it is skipped before `matched` is set. Without a
  // name, a server that has no user ADOMs still gets a document, just without templates.
  if (!adom.empty() && !matched) {
    return util::errorf("no ADOM found matching with name: %s", adom);
  }

  return writeDocument(data, filename);
}

}  // namespace orvcli
