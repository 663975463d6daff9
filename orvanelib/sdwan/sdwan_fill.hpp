// Template filling: writes one template of the SD-WAN document into its ADOM
// (members, per-device variables and their values, device assignment), or,
// as a dry run, only counts the variables it would declare.
#pragma once

#include "orvanelib/inventory/queries.hpp"
#include "orvanelib/sdwan/metafields.hpp"
#include "orvanelib/sdwan/sdwan_document.hpp"
#include "orvanelib/sdwan/sdwan_writes.hpp"
#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"

namespace orvlib {

// The ADOM layout flag: true (members under virtual-wan-link, no zones in
// members nor in variable names) unless mr > 2 and os_ver, read as a decimal
// number (0 when it is not one), is greater than 5.0.
bool isLegacyAdom(const AdomStruct& adom);

// Fills `tmpl` in its ADOM, which must exist already: deletes the template's
// members, then per interface (zone by zone, in document order) declares the
// variables not yet in `collection`, sets each device's values, adds the
// member, and at last assigns the template to the devices of the physical
// associations. `noDefaultMeta` keeps variables only for addresses on which
// the devices disagree; `noIPv6` never uses variables for IPv6 addresses.
//
// With `dryRun` the only request is the ADOM query: the names that would be
// declared are added to `collection` (with an empty ADOM) and counted.
// The count is added to `callCount` on success (0 after a real run).
//
// Interfaces without a default parameter set (static member interfaces of
// the profile) are added with their literal interface name and no settings;
// they get no variable, no device value and no scope entry.
//
// Returns the first error; what was written before it stays on the server.
util::Result<void> sdwanFillTemplate(OrvaneClient& client, const SDWANTemplate& tmpl,
                                     bool noDefaultMeta, bool noIPv6, bool dryRun, int& callCount,
                                     MetafieldColletcion& collection);

// Where the changes of a fill go. The restore sends them to the server; a
// plan or a verification records them instead, so that all three follow the
// fill's one set of rules. Calls come in the order the fill makes them.
class SDWANFillWriter {
 public:
  virtual ~SDWANFillWriter() = default;
  // Before each interface that a real (not dry) run fills; `position` counts
  // from 1 within the zone.
  virtual void beginInterface(const SDWANTemplateZone& /*zone*/, std::size_t /*position*/,
                              const SDWANTemplateInterface& /*iface*/) {}
  virtual util::Result<void> deleteMembers(const std::string& adom, bool legacy,
                                           const std::string& templateName) = 0;
  virtual util::Result<void> declareMetafield(const std::string& bareName) = 0;
  virtual util::Result<void> setValue(const std::string& adom, const std::string& device,
                                      const std::string& vdom, const std::string& bareName,
                                      const std::string& value) = 0;
  virtual util::Result<void> addMember(const SDWANTemplateDataInterface& member,
                                       const std::string& adom, bool legacy,
                                       const std::string& templateName) = 0;
  virtual util::Result<void> assign(const std::vector<SDWANScopeMember>& scope,
                                    const std::string& adom, const std::string& templateName) = 0;
};

// The restore's writer: every change is the library's server operation.
class SDWANServerWriter : public SDWANFillWriter {
 public:
  explicit SDWANServerWriter(OrvaneClient& client) : client_(client) {}
  util::Result<void> deleteMembers(const std::string& adom, bool legacy,
                                   const std::string& templateName) override;
  util::Result<void> declareMetafield(const std::string& bareName) override;
  util::Result<void> setValue(const std::string& adom, const std::string& device,
                              const std::string& vdom, const std::string& bareName,
                              const std::string& value) override;
  util::Result<void> addMember(const SDWANTemplateDataInterface& member, const std::string& adom,
                               bool legacy, const std::string& templateName) override;
  util::Result<void> assign(const std::vector<SDWANScopeMember>& scope, const std::string& adom,
                            const std::string& templateName) override;

 private:
  OrvaneClient& client_;
};

// The fill's ADOM query: the layout flag of `adom` (isLegacyAdom). Errors:
// "impossible to retrieve adom infos", with the reason when the server has
// no such ADOM.
util::Result<bool> sdwanAdomLayout(OrvaneClient& client, const std::string& adom);

// sdwanFillTemplate with the layout known and the changes sent to `writer`.
util::Result<void> sdwanFillTemplateIn(SDWANFillWriter& writer, const SDWANTemplate& tmpl,
                                       bool legacy, bool noDefaultMeta, bool noIPv6, bool dryRun,
                                       int& callCount, MetafieldColletcion& collection);

}  // namespace orvlib
