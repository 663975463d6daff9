/*
 * Completes the interface entries of one ADOM's templates in place, in two passes. One read
 * fetches the ADOM's normalized members, and the first pass copies their settings into the entries
 * that name them and records which normalized interface each entry uses. The second pass depends
 * on that record: it reads the mapping of each recorded interface and resolves it once per
 * template member. An "Invalid url" answer skips the work it concerns, while another error ends
 * the run with the entries filled so far left in the document.
 */
#include "orv-cli/sdwan/sdwan_members.hpp"

#include "orvanelib/sdwan/sdwan_queries.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvcli {

using orvlib::SDWANData;
using orvlib::SDWANTemplate;
using orvlib::SDWANTemplateInterfaceParameters;
using orvlib::SDWANTemplateInterfacePhysical;

namespace {

// Serves both a member's defaults and its per-device overrides, which share these field names.
// Default, Device and Vdom are not copied: the caller sets them to tell the two kinds of record
// apart.
template <class Settings>
SDWANTemplateInterfaceParameters parametersFrom(const Settings& s) {
  SDWANTemplateInterfaceParameters p;
  p.Cost = s.Cost;
  p.Priority = s.Priority;
  p.VolumeRatio = s.VolumeRatio;
  p.Weight = s.Weight;
  p.Gateway = s.Gateway;
  p.Gateway6 = s.Gateway6;
  p.Source = s.Source;
  p.Source6 = s.Source6;
  p.Status = s.Status;
  return p;
}

// Default and per-device settings of every mapped entry of the template.
void saveSettings(SDWANTemplate& t, const std::vector<orvlib::SDWANNormalizedMember>& normalized) {
  // Parameters are appended, not replaced, so a second run over the same template would store the
  // settings twice.
  for (auto& zone : t.Zone) {
    for (auto& entry : zone.Interface) {
      if (entry.Member.empty()) {
        orvlib::log().debug("For zone %s, there is no interface defined", zone.Name);
        continue;
      }
      for (const auto& member : normalized) {
        if (member.Name != entry.Member) continue;
        // A member without an interface has nothing to map: its entry keeps
        // the settings but no normalized interface, so no mapping is read.
        entry.Normalized = member.Interface.empty() ? std::string() : member.Interface.front();
        orvlib::log().debug("Found normalized interface %s, saving params.", member.Name);
        auto defaults = parametersFrom(member);
        defaults.Default = true;
        entry.Parameters.push_back(std::move(defaults));
        orvlib::log().debug("Saving optional device-specific parameters.");
        // The outer loop runs over the template's devices, so the per-device records follow the
        // template's member order, after the default record. With devices A and B and overrides
        // scoped to B, A and C, the entry gets default, A, B; C is dropped because the template
        // does not have it.
        for (const auto& device : t.Member) {
          for (const auto& override : member.Dynamic) {
            for (const auto& scope : override.Scope) {
              // Device name and VDOM must both match: the same device under another VDOM is a
              // different target.
              if (scope.Name != device.Device || scope.Vdom != device.Vdom) continue;
              auto perDevice = parametersFrom(override);
              perDevice.Device = scope.Name;
              perDevice.Vdom = scope.Vdom;
              entry.Parameters.push_back(std::move(perDevice));
            }
          }
        }
      }
    }
  }
}

// Where one template member's physical interface comes from: its own
// mapping, its platform's, the default one, or nowhere.
SDWANTemplateInterfacePhysical resolvePhysical(const orvlib::SDWANTemplateMember& device,
                                               const std::string& normalized,
                                               const orvlib::SDWANMappingAnswer& mapping) {
  SDWANTemplateInterfacePhysical physical{device.Device, device.Vdom, "", ""};
  const auto& interfaces = mapping.Result[0].Data;

  // Points into the mapping answer, so it is valid only while that answer lives.
  const orvlib::SDWANDeviceMapping* perDevice = nullptr;
  for (const auto& iface : interfaces) {
    for (const auto& m : iface.Dynamic) {
      for (const auto& scope : m.Scope) {
        if (scope.Name == device.Device && scope.Vdom == device.Vdom) {
          perDevice = &m;
          break;
        }
      }
      // A break leaves one loop only, so this test and the one below carry the stop outwards and
      // the first matching scope wins.
      if (perDevice) break;
    }
    if (perDevice) break;
  }
  // A device mapping without a local interface gives nothing to use; the
  // platform and default mappings still may.
  if (perDevice && !perDevice->Local.empty()) {
    physical.Physical = perDevice->Local.front();
    physical.Source = "device";
    orvlib::log().debug("Found it as per-device mapping: %s", physical.Physical);
    return physical;
  }
  // The platform is looked for in all interfaces before a default is considered. If the first
  // interface has only a default and the second has the device's platform, the platform's
  // interface is the one used.
  for (const auto& iface : interfaces) {
    for (const auto& p : iface.Platform) {
      if (p.Name == device.Platform) {
        physical.Physical = p.Interface;
        physical.Source = "platform";
        orvlib::log().debug("Found it as platform mapping: %s", physical.Physical);
        return physical;
      }
    }
  }
  for (const auto& iface : interfaces) {
    if (!iface.Default.empty()) {
      physical.Physical = iface.Default;
      physical.Source = "default";
      orvlib::log().debug("Using default mapping: %s", physical.Physical);
      return physical;
    }
  }
  orvlib::log().error("Cannot get physical mapping for interface \"%s\" on platform \"%s\"\n",
                      normalized, device.Platform);
  // Not an error for the caller: the record is kept with an empty Physical, so the gap shows in
  // the document and the other members are still resolved.
  physical.Source = "missing";
  return physical;
}

}  // namespace

bool isInvalidUrl(const util::Error& error) {
  // The server refused the read; its code is not specific to a missing
  // object, its message is.
  return error.is(util::ErrorKind::Refused) && error.text.find("Invalid url") != std::string::npos;
}

void reportMissing(std::string_view debugFormat, const std::string& adom,
                   const AdomLicence& licence) {
  if (licence.withinMaximum) {
    orvlib::log().debug(debugFormat, adom);
  } else {
    orvlib::log().warning(
        "Max licensed ADOMs reached (%d/%d) cannot retrieve information for ADOM %s", licence.count,
        licence.maximum, adom);
  }
}

// The pointers refer to elements of data.Template, so adding or removing templates while they are
// in use can leave them dangling.
std::vector<SDWANTemplate*> templatesOf(SDWANData& data, const std::string& adom) {
  std::vector<SDWANTemplate*> out;
  for (auto& t : data.Template) {
    if (t.Adom == adom) out.push_back(&t);
  }
  return out;
}

util::Result<void> resolveSdWANMembers(orvlib::OrvaneClient& client, const std::string& adom,
                                       SDWANData& data, const AdomLicence& licence) {
  auto normalized = orvlib::GetSDWANNormalizedIfaces(client, adom);
  if (!normalized) {
    if (!isInvalidUrl(normalized.error())) {
      return util::errorf("fail to get SD-WAN normalized interfaces for ADOM: %s, error: %s", adom,
                          normalized.error());
    }
    reportMissing("No central SD-WAN normalized interfaces for ADOM: %s: ", adom, licence);
    // Counts as success: the templates stay as they were, without settings or interfaces.
    return {};
  }
  const auto& members = normalized->Result[0].Data;
  orvlib::log().debug("Normalized interfaces count: %d", members.size());

  auto templates = templatesOf(data, adom);
  // Must finish before the loop below, which reads the Normalized names set here. This pass sends
  // no requests.
  for (SDWANTemplate* t : templates) saveSettings(*t, members);

  for (SDWANTemplate* t : templates) {
    for (auto& zone : t->Zone) {
      for (auto& entry : zone.Interface) {
        // Empty for static entries, for names that no normalized member has, and for members
        // without an interface; none of them has a mapping to ask for.
        if (entry.Normalized.empty()) continue;
        auto mapping = orvlib::GetSDWANMapping(client, adom, entry.Normalized);
        if (!mapping) {
          if (!isInvalidUrl(mapping.error())) {
            return util::errorf("fail to get SD-WAN mapping for ADOM: %s, error: %s", adom,
                                mapping.error());
          }
          reportMissing("No central SD-WAN mapping for ADOM: %s: ", adom, licence);
          // The entry keeps its settings but gets no physical interfaces, and the next entry is
          // still tried.
          continue;
        }
        // One answer serves all the template's devices: with three members, the entry gets three
        // records in member order, unresolved ones included.
        for (const auto& device : t->Member) {
          orvlib::log().debug("Resolving member: %s (vdom: %s)", device.Device, device.Vdom);
          entry.Physical.push_back(resolvePhysical(device, entry.Normalized, *mapping));
        }
      }
    }
  }
  return {};
}

}  // namespace orvcli
