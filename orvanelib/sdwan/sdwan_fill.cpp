/*
 * Turns one collected SD-WAN profile into the members, variables, values and device assignment of
 * a template, passing every write through an SDWANFillWriter. sdwanFillTemplateIn clears the old
 * members, walks zones and interfaces, and assigns the collected devices last. Each interface
 * takes one of three routes: mapped with default settings (variables, device values, then the
 * member), unmapped, or static. Fill holds what the whole template shares, Member what one
 * interface builds up, and the AddressKind table lets the same loops serve all four addresses. A
 * dry run follows the same walk but makes no writer call and only counts the variable names not
 * yet known.
 */
#include "orvanelib/sdwan/sdwan_fill.hpp"

#include <algorithm>
#include <charconv>

#include "orvanelib/sdwan/sdwan_writes.hpp"
#include "orvanelib/transport/envelope.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvlib {

namespace {

using Params = SDWANTemplateInterfaceParameters;

// Interface names on the devices are at most 15 bytes long.
constexpr std::size_t kLongestInterfaceName = 15;

// The five variables of one interface, each a reference or empty.
struct InterfaceRefs {
  std::string Interface;
  // An address reference stays empty when wanted() refuses its kind and throughout a dry run; the
  // code below reads empty as "the member holds this address literally, there is no variable to
  // set".
  std::string Gateway;
  std::string Gateway6;
  std::string Source;
  std::string Source6;
};

// A gateway or source address: which field holds it, which variable stands
// for it, and the suffix that names that variable.
struct AddressKind {
  std::string_view suffix;  // after the interface's position
  std::string_view field;   // for isSameFieldValue
  bool ipv6;
  // The three member pointers tie together the document setting, the variable reference and the
  // server record field of one address, so a loop can write device.*kind.value without a switch.
  // All three must name the same address, or a value would land in another field's variable.
  std::string Params::*value;
  std::string InterfaceRefs::*reference;
  std::string SDWANTemplateDataInterface::*memberField;
};

constexpr AddressKind kIPv4Gateway{"g4",
                                   "Gateway",
                                   false,
                                   &Params::Gateway,
                                   &InterfaceRefs::Gateway,
                                   &SDWANTemplateDataInterface::Gateway};
constexpr AddressKind kIPv6Gateway{"g6",
                                   "Gateway6",
                                   true,
                                   &Params::Gateway6,
                                   &InterfaceRefs::Gateway6,
                                   &SDWANTemplateDataInterface::Gateway6};
constexpr AddressKind kIPv4Source{"s4",
                                  "Source",
                                  false,
                                  &Params::Source,
                                  &InterfaceRefs::Source,
                                  &SDWANTemplateDataInterface::Source};
constexpr AddressKind kIPv6Source{"s6",
                                  "Source6",
                                  true,
                                  &Params::Source6,
                                  &InterfaceRefs::Source6,
                                  &SDWANTemplateDataInterface::Source6};
// The order in which an interface's address variables are declared.
constexpr AddressKind kDeclarationOrder[] = {kIPv4Gateway, kIPv6Gateway, kIPv4Source, kIPv6Source};

// Everything one fill carries from interface to interface.
struct Fill {
  SDWANFillWriter& writer;
  const SDWANTemplate& tmpl;
  // When set, an address gets a variable up front only if there are more than two parameter
  // entries and the device entries disagree on it.
  bool noDefaultMeta;
  // When set, no IPv6 variables are declared; IPv6 addresses are written literally into the
  // member.
  bool noIPv6;
  bool dryRun;
  bool legacy = true;
  // Owned by the caller and kept across templates, so a name made known by one fill is reused or
  // left uncounted by the next.
  MetafieldColletcion& collection;
  // Gets one entry per visited association, without a check for repeats: a device mapped on three
  // interfaces can appear three times in the list handed to assign.
  std::vector<SDWANScopeMember> scope;
  // Grows in dry runs only; a real fill leaves it at 0.
  int count = 0;
};

// One interface being filled.
struct Member {
  const SDWANTemplateZone& zone;
  const SDWANTemplateInterface& iface;
  std::size_t position;  // within the zone, from 1
  // Points into iface.Parameters and is null when no entry is marked default. walkDevices and
  // applyDeviceValue dereference it unchecked, so only the mapped route, chosen after a null test,
  // may call them.
  const Params* defaults = nullptr;
  InterfaceRefs refs;
  // Filled in by the mapped route only; the other two routes build a local record.
  SDWANTemplateDataInterface record;
};

std::string suffixOf(std::size_t position, std::string_view kind) {
  // Position 2 with kind "g4" gives "2g4", which keeps the variables of neighbouring interfaces in
  // a zone apart.
  return util::goSprintf("%d%s", position, kind);
}

const Params* firstDefault(const std::vector<Params>& parameters) {
  // Mapped interfaces take the first default entry and unmapped ones the last; the two differ only
  // when several entries carry the default mark. The returned pointer is into the vector, so the
  // vector must outlive it unchanged.
  auto found =
      std::find_if(parameters.begin(), parameters.end(), [](const Params& p) { return p.Default; });
  return found == parameters.end() ? nullptr : &*found;
}

const Params* lastDefault(const std::vector<Params>& parameters) {
  auto found = std::find_if(parameters.rbegin(), parameters.rend(),
                            [](const Params& p) { return p.Default; });
  return found == parameters.rend() ? nullptr : &*found;
}

// The entry of one device and VDOM; the default entry (empty device and
// VDOM) is compared like any other.
const Params* getDeviceVdomParam(const std::vector<Params>& parameters, const std::string& device,
                                 const std::string& vdom) {
  // If a device and VDOM pair occurs twice, the first entry wins.
  auto found = std::find_if(parameters.begin(), parameters.end(),
                            [&](const Params& p) { return p.Device == device && p.Vdom == vdom; });
  return found == parameters.end() ? nullptr : &*found;
}

// A member record holding `settings` literally (no settings: all zero).
SDWANTemplateDataInterface literalRecord(const Params* settings, const std::string& zone,
                                         bool legacy) {
  SDWANTemplateDataInterface record;
  if (settings) {
    record.Priority = settings->Priority;
    record.Cost = settings->Cost;
    record.VolumeRatio = settings->VolumeRatio;
    record.Weight = settings->Weight;
    record.Gateway = settings->Gateway;
    record.Gateway6 = settings->Gateway6;
    record.Source = settings->Source;
    record.Source6 = settings->Source6;
    // Only the exact text "enable" gives 1; an empty or other status gives 0.
    record.Status = settings->Status == "enable" ? 1 : 0;
  }
  // The record names a zone only in the newer layout; for a legacy ADOM the field keeps its
  // initial value.
  if (!legacy) record.Zone = zone;
  return record;
}

bool wanted(const Fill& fill, const SDWANTemplateInterface& iface, const AddressKind& kind) {
  if (kind.ipv6 && fill.noIPv6) return false;
  return !fill.noDefaultMeta ||
         (iface.Parameters.size() > 2 && !isSameFieldValue(iface.Parameters, kind.field));
}

// Counts a variable of a dry run: known names are not counted again.
void countName(Fill& fill, const Member& member, std::string_view kind, bool isWanted) {
  // The rule only proposes a name and says whether it is new. Zone "wan" of template "T" in the
  // newer layout, position 2 and kind "g4", gives "$(1_T wan 2g4)".
  auto name = createTheRightName(1, fill.tmpl.Name, zoneOrDefault(fill.legacy, member.zone.Name),
                                 suffixOf(member.position, kind), 13, fill.collection);
  if (!name.isNew || !isWanted) return;
  log().debug("[DRYRUN] Creating Metafield %s", name.reference);
  // Recording the name keeps a later interface or template that arrives at the same name from
  // being counted again.
  fill.collection.addElement("", "", name.reference, "");
  ++fill.count;
}

util::Result<std::string> declare(Fill& fill, const Member& member, std::string_view kind) {
  // Only a name the collection lacks reaches the writer. That makes it fine to call declare again
  // for a variable that already exists: the known reference comes back without a second
  // declaration.
  auto declarer = [&fill](const std::string& name) { return fill.writer.declareMetafield(name); };
  return nameAndCreateMetaField(declarer, fill.tmpl.Adom, fill.tmpl.Name, member.zone.Name,
                                fill.legacy, fill.collection, suffixOf(member.position, kind));
}

util::Result<void> setValue(Fill& fill, const SDWANTemplateInterfacePhysical& physical,
                            const std::string& reference, const std::string& value) {
  // Members refer to a variable as "$(name)", but values are assigned under the bare name, so the
  // wrapping is taken off here.
  auto set = fill.writer.setValue(fill.tmpl.Adom, physical.Device, physical.Vdom,
                                  bareName(reference), value);
  if (!set) log().error("Impossible to associate %s : %s", reference, value);
  return set;
}

// One address of a device that has its own entry: the default's value goes
// to the existing variable (if any); a differing value gets the kind's
// variable, declared now if need be, and is set there. The member record is
// not changed either way.
util::Result<void> applyDeviceValue(Fill& fill, Member& member,
                                    const SDWANTemplateInterfacePhysical& physical,
                                    const Params& device, const AddressKind& kind) {
  const std::string& value = device.*kind.value;
  const std::string& defaultValue = member.defaults->*kind.value;
  if (value == defaultValue) {
    const std::string& reference = member.refs.*kind.reference;
    // Without a variable the member already carries the default literally, and this device uses
    // the same value, so there is nothing to set.
    if (reference.empty()) return {};
    return setValue(fill, physical, reference, defaultValue);
  }
  // The variable may be missing at this point, since noDefaultMeta can have kept it from being
  // declared for this interface; if it was declared earlier, the collection returns the same
  // reference.
  auto reference = declare(fill, member, kind.suffix);
  if (!reference) {
    log().error("Impossible to give a name and create %s : %s", "", value);
    return std::unexpected(reference.error());
  }
  return setValue(fill, physical, *reference, value);
}

// Visits the physical associations of one interface: records each device
// for the assignment and sets its values.
util::Result<void> walkDevices(Fill& fill, Member& member) {
  const auto& parameters = member.iface.Parameters;
  // Two entries normally mean the default and one device, a case where the device's addresses can
  // be stored in the member without variables.
  const bool twoEntries = fill.noDefaultMeta && parameters.size() == 2;
  for (const auto& physical : member.iface.Physical) {
    // Recorded before any value is set, so that devices without a parameter entry of their own are
    // assigned to the template as well.
    fill.scope.push_back({physical.Device, physical.Vdom});
    if (!fill.dryRun) {
      // All devices share one member whose interface is a variable; this gives the variable the
      // real interface name on this device and VDOM.
      auto set = fill.writer.setValue(fill.tmpl.Adom, physical.Device, physical.Vdom,
                                      bareName(member.refs.Interface), physical.Physical);
      if (!set) {
        log().error("Impossible to associate %s : %s", member.refs.Interface, physical.Physical);
        return set;
      }
    }
    const Params* device = getDeviceVdomParam(parameters, physical.Device, physical.Vdom);
    if (!device) {
      // A device without its own entry follows the default settings. As the member refers to
      // variables instead of literal addresses, the default values must be set for this device
      // too, or its references would have no value from this fill.
      if (!fill.noIPv6 && !fill.noDefaultMeta && !fill.dryRun) {
        for (const auto* kind : {&kIPv6Gateway, &kIPv6Source}) {
          const std::string& reference = member.refs.*kind->reference;
          if (reference.empty()) continue;  // every kind has a variable here; be safe anyway
          if (auto set = setValue(fill, physical, reference, member.defaults->*kind->value); !set)
            return set;
        }
      }
      // With noDefaultMeta, a device without its own entry gets the interface value and no address
      // values.
      if (fill.noDefaultMeta || fill.dryRun) continue;
      for (const auto* kind : {&kIPv4Gateway, &kIPv4Source}) {
        const std::string& reference = member.refs.*kind->reference;
        if (reference.empty()) continue;
        if (auto set = setValue(fill, physical, reference, member.defaults->*kind->value); !set)
          return set;
      }
      continue;
    }
    bool ipv4Only = false;
    if (twoEntries || fill.noIPv6) {
      // Written literally: the last device with an entry wins.
      member.record.Gateway6 = device->Gateway6;
      member.record.Source6 = device->Source6;
      if (twoEntries) {
        // One device entry: its addresses go into the member itself, and
        // the remaining associations are left alone.
        member.record.Gateway = device->Gateway;
        member.record.Source = device->Source;
        return {};
      }
      // In a real run with IPv6 variables turned off, the literals above settle the IPv6 side and
      // only the IPv4 loop remains for this device.
      ipv4Only = !fill.dryRun;
    }
    if (!ipv4Only) {
      // The cost has no variable, so a device's cost can replace the default only when it holds
      // for all device entries. With default 5 and devices 10 and 10 the member gets 10; with 10
      // and 20 it keeps 5.
      if (isSameFieldValue(parameters, "Cost")) member.record.Cost = device->Cost;
      // Everything after this point declares or sets variables on the writer, which a dry run must
      // not do.
      if (fill.dryRun) continue;
      for (const auto* kind : {&kIPv6Gateway, &kIPv6Source}) {
        if (auto done = applyDeviceValue(fill, member, physical, *device, *kind); !done)
          return done;
      }
    }
    for (const auto* kind : {&kIPv4Gateway, &kIPv4Source}) {
      if (auto done = applyDeviceValue(fill, member, physical, *device, *kind); !done) return done;
    }
  }
  return {};
}

util::Result<void> addMember(Fill& fill, const SDWANTemplateDataInterface& record) {
  return fill.writer.addMember(record, fill.tmpl.Adom, fill.legacy, fill.tmpl.Name);
}

// An interface with physical associations and default settings: variables,
// device values, then the member.
util::Result<void> fillMappedInterface(Fill& fill, Member& member) {
  if (fill.dryRun) {
    countName(fill, member, "if", true);
  } else {
    // The interface variable is needed whatever the options are, because the member names its
    // interface through it; a failure therefore ends the interface at once.
    auto reference = declare(fill, member, "if");
    if (!reference) {
      log().error("Error creating Metafield: %s", reference.error());
      return std::unexpected(reference.error());
    }
    member.refs.Interface = *reference;
    log().debug("Interface name set to %s", member.refs.Interface);
  }

  // A failed address declaration does not stop the loop: the remaining kinds are still tried, and
  // the last error is returned before any value is set or member added. Names declared along the
  // way stay in the collection.
  std::optional<util::Error> lastFailure;
  for (const auto& kind : kDeclarationOrder) {
    const bool isWanted = wanted(fill, member.iface, kind);
    if (fill.dryRun) {
      countName(fill, member, kind.suffix, isWanted);
    } else if (isWanted) {
      auto reference = declare(fill, member, kind.suffix);
      if (reference) {
        member.refs.*kind.reference = *reference;
      } else {
        lastFailure = reference.error();
      }
    }
  }
  if (lastFailure) return std::unexpected(*lastFailure);

  // Start from the default settings as literals, then replace each address that has a variable by
  // its reference. The condition must match the one in the declaration loop, or a field would be
  // overwritten with an empty reference.
  member.record = literalRecord(member.defaults, member.zone.Name, fill.legacy);
  for (const auto& kind : kDeclarationOrder) {
    if (wanted(fill, member.iface, kind)) {
      member.record.*kind.memberField = member.refs.*kind.reference;
    }
  }

  // Must run before the member is added, since it may still change the record's cost and literal
  // addresses.
  if (auto walked = walkDevices(fill, member); !walked) return walked;

  if (fill.dryRun) return {};
  // The member lists the variable's reference here, not a device's interface name.
  member.record.Interface.push_back(member.refs.Interface);
  log().info("Adding Interface %s", member.refs.Interface);
  if (auto added = addMember(fill, member.record); !added) {
    log().error("Impossible to add interface member");
    return added;
  }
  return {};
}

// An interface without physical associations: the member refers to the
// normalized member's name, with the default settings written literally.
util::Result<void> fillUnmappedInterface(Fill& fill, const Member& member) {
  auto record = literalRecord(lastDefault(member.iface.Parameters), member.zone.Name, fill.legacy);
  log().warning("Interface with no physicals association found in template %s", fill.tmpl.Name);
  const std::string& name = member.iface.Member;
  // Names longer than 15 bytes are cut to 14 and get the position counted from 0, which keeps
  // names with the same beginning apart: a 20-byte name at position 3 becomes its first 14 bytes
  // followed by "2".
  record.Interface.push_back(name.size() > kLongestInterfaceName
                                 ? util::goSprintf("%s%d", name.substr(0, 14), member.position - 1)
                                 : name);
  if (auto added = addMember(fill, record); !added) {
    log().error("Cannot add member %s", name);
    return added;
  }
  return {};
}

// An interface with physical associations but no default settings: a static
// member interface of the profile, which names the interface itself. It is
// added under that name without settings, so disabled: the document does not
// say how the member was set, and an enabled member without its gateway
// could take traffic. It needs no variable, value or scope entry.
util::Result<void> fillStaticInterface(Fill& fill, const Member& member) {
  // Nothing is declared on this route, so a dry run has nothing to count.
  if (fill.dryRun) return {};
  std::string name = member.iface.Member;
  // A static entry has no member name, so its first association supplies one. front() needs a
  // non-empty list, which the caller ensures by sending interfaces without associations down the
  // unmapped route.
  if (name.empty()) name = member.iface.Physical.front().Physical;
  log().warning("Interface %s has no settings in template %s: added by its name, disabled", name,
                fill.tmpl.Name);
  // Passing no settings leaves the numbers and the status at zero, which is what makes the member
  // disabled.
  auto record = literalRecord(nullptr, member.zone.Name, fill.legacy);
  record.Interface.push_back(name);
  if (auto added = addMember(fill, record); !added) {
    log().error("Cannot add member %s", name);
    return added;
  }
  return {};
}

}  // namespace

// Both conditions must hold for the newer layout: OsVer "6.0" with Mr 4 gives false, while Mr 2,
// or a version of exactly 5.0, gives true. The whole text has to parse as a number; an empty text
// or trailing characters, as in "6.0x", count as version 0 and so as legacy.
bool isLegacyAdom(const AdomStruct& adom) {
  double version = 0;
  const char* begin = adom.OsVer.data();
  const char* end = begin + adom.OsVer.size();
  auto [ptr, ec] = std::from_chars(begin, end, version);
  if (ec != std::errc() || ptr != end) version = 0;
  return !(adom.Mr > 2 && version > 5.0);
}

// The SDWANServerWriter methods pass each step straight to the matching server call and return its
// result unchanged; naming, ordering and logging of failed steps stay with the fill code.
util::Result<void> SDWANServerWriter::deleteMembers(const std::string& adom, bool legacy,
                                                    const std::string& templateName) {
  return SDWANDelAllMemberInterface(client_, adom, legacy, templateName);
}

util::Result<void> SDWANServerWriter::declareMetafield(const std::string& bareName) {
  return CreateMetaField(client_, bareName);
}

util::Result<void> SDWANServerWriter::setValue(const std::string& adom, const std::string& device,
                                               const std::string& vdom, const std::string& bareName,
                                               const std::string& value) {
  return SetVdomMetaField(client_, adom, device, vdom, bareName, value);
}

util::Result<void> SDWANServerWriter::addMember(const SDWANTemplateDataInterface& member,
                                                const std::string& adom, bool legacy,
                                                const std::string& templateName) {
  return SDWANAddInterfaceMemeber(client_, member, adom, legacy, templateName);
}

util::Result<void> SDWANServerWriter::assign(const std::vector<SDWANScopeMember>& scope,
                                             const std::string& adom,
                                             const std::string& templateName) {
  return associateTemplateDevice(client_, scope, adom, templateName);
}

util::Result<bool> sdwanAdomLayout(OrvaneClient& client, const std::string& adom) {
  auto info = GetAdomInfo(client, adom);
  if (!info) return util::fail("impossible to retrieve adom infos");
  // The emptiness test has to come first, since front() on an empty list is undefined. A null
  // record is reported as an unknown ADOM instead of being decoded into blank fields, which would
  // read as legacy.
  if (info->Result.empty() || info->Result.front().Data.is_null()) {
    return util::errorf("impossible to retrieve adom infos: the server has no adom %s", adom);
  }
  AdomStruct record;
  // A member of the wrong type only leaves its field empty.
  (void)decodeAdom(info->Result.front().Data, record);
  // If the version could not be decoded, its text is empty and the ADOM is treated as legacy.
  return isLegacyAdom(record);
}

util::Result<void> sdwanFillTemplate(OrvaneClient& client, const SDWANTemplate& tmpl,
                                     bool noDefaultMeta, bool noIPv6, bool dryRun, int& callCount,
                                     MetafieldColletcion& collection) {
  // The layout is asked from the server even for a dry run, because it decides the zone part of
  // the variable names and so which of them count as new.
  auto legacy = sdwanAdomLayout(client, tmpl.Adom);
  if (!legacy) return std::unexpected(legacy.error());
  SDWANServerWriter writer(client);
  return sdwanFillTemplateIn(writer, tmpl, *legacy, noDefaultMeta, noIPv6, dryRun, callCount,
                             collection);
}

util::Result<void> sdwanFillTemplateIn(SDWANFillWriter& writer, const SDWANTemplate& tmpl,
                                       bool legacy, bool noDefaultMeta, bool noIPv6, bool dryRun,
                                       int& callCount, MetafieldColletcion& collection) {
  // The initializers follow the field order of Fill; the three adjacent booleans after the
  // template would swap silently if reordered.
  Fill fill{writer, tmpl, noDefaultMeta, noIPv6, dryRun, legacy, collection, {}, 0};

  if (!dryRun) {
    // The rest of the fill only adds members, so old ones must go first or a repeated fill would
    // leave them beside the new ones. If a later step fails, the template stays partly filled, its
    // devices are not assigned and callCount is not changed.
    if (auto deleted = writer.deleteMembers(tmpl.Adom, fill.legacy, tmpl.Name); !deleted) {
      log().error("Delete error %s", deleted.error());
      return deleted;
    }
  }

  for (const auto& zone : tmpl.Zone) {
    std::size_t position = 0;
    for (const auto& iface : zone.Interface) {
      // The position advances for every interface, including those a dry run skips, so dry and
      // real runs derive the same suffixes. It starts again at 1 in each zone.
      Member member{zone, iface, ++position, firstDefault(iface.Parameters), {}, {}};
      util::Result<void> done;
      if (iface.Physical.empty()) {
        if (dryRun) continue;
        writer.beginInterface(zone, position, iface);
        done = fillUnmappedInterface(fill, member);
      } else if (!member.defaults) {
        if (!dryRun) writer.beginInterface(zone, position, iface);
        done = fillStaticInterface(fill, member);
      } else {
        if (!dryRun) writer.beginInterface(zone, position, iface);
        done = fillMappedInterface(fill, member);
      }
      if (!done) return done;
    }
  }

  if (dryRun) {
    log().info("[%s] Maximum counted calls to create metaFields for template %s:\t%d", tmpl.Adom,
               tmpl.Name, fill.count);
  } else if (auto associated = writer.assign(fill.scope, tmpl.Adom, tmpl.Name); !associated) {
    // Assignment comes last, so devices are attached only after every member has been added and
    // every value set.
    return util::errorf("impossible to associate template %s: %s", tmpl.Name, associated.error());
  }
  // Adds to the caller's running total across templates; a real run adds 0.
  callCount += fill.count;
  return {};
}

}  // namespace orvlib
