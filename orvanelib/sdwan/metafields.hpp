// Metafields: the server's per-device variables, as the SD-WAN restore uses
// them. A variable is declared once under a bare name; each device and VDOM
// then holds its own value; a template field refers to it as "$(" name ")"
// (the reference form).
//
// The collection of names known to one restore run lives here too, next to
// the naming rule that consults it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanelib/sdwan/sdwan_document.hpp"
#include "orvanelib/transport/client.hpp"
#include "util/error.hpp"

namespace orvlib {

// One declaration ("importance", "length", "name", "status"), also the shape
// of the server's list, where only Name is read.
struct SDWANMetaFieldData {
  std::string Importance;
  std::int64_t Length = 0;
  std::string Name;  // bare name
  std::string Status;
};

// The data of a value assignment: "meta fields", bare name -> value.
struct SDWANMetaFieldSet {
  std::map<std::string, std::string> Metafields;
};

// A known name. Only Name (a reference form) takes part in lookups; Adom
// records where it came from; Vdom and Value stay empty.
struct MetafieldCollectionElement {
  std::string Adom;
  std::string Vdom;
  std::string Name;
  std::string Value;
};

// The names known to one restore run, in the order they became known.
// Nothing is ever removed.
struct MetafieldColletcion {
  std::vector<MetafieldCollectionElement> Elements;
  int Count = 0;  // Elements.size() after every addition

  // Empties the collection.
  void newMFC();
  // Appends an element; does not look for one of the same name.
  void addElement(std::string adom, std::string vdom, std::string name, std::string value);
  // The first element whose Name equals `name` byte for byte, or nullptr.
  // The pointer is valid until the next addElement or newMFC.
  const MetafieldCollectionElement* getElement(std::string_view name) const;
};

// "$(" name ")" -> name. Texts shorter than a reference give "".
std::string bareName(std::string_view reference);

// Lists the declared metafields, in the server's order (possibly empty).
// Errors: "impossible to get metafields: %s", "cannot unmarshal response:
// %s", the server's status message, "impossible to convert data: %s", or
// "no result in the answer". Logs nothing on failure.
util::Result<std::vector<SDWANMetaFieldData>> GetAllMetafields(OrvaneClient& client);

// Declares `name` (bare) as optional, 255 long, enabled. Logs DEBUG
// "Variable %s creation". Errors: "impossible to create variable %s: %s",
// "cannot unmarshal response: %s", "error for %s: %+v" with the whole first
// result element, or "no result in the answer".
util::Result<void> CreateMetaField(OrvaneClient& client, const std::string& name);

// Sets the value of the bare-named metafield for one device and VDOM of an
// ADOM. Logs DEBUG "Associate metafield %s to vdom %s for value %s".
// Errors: "impossible to set variable %s: %s", "cannot unmarshal response:
// %s", the server's status message, or "no result in the answer".
util::Result<void> SetVdomMetaField(OrvaneClient& client, const std::string& adom,
                                    const std::string& device, const std::string& vdom,
                                    const std::string& name, const std::string& value);

// "virtual-wan-link" for a legacy ADOM, the zone unchanged otherwise.
std::string zoneOrDefault(bool legacy, const std::string& zone);

// The naming rule: "$(<index>_<template> <zone> <suffix>)", with the template
// name and then the zone text cut (first and last limit/2 bytes around "_",
// limit lowered by one per cut) while the name exceeds 35 bytes. Cutting
// stops after the step at limit -1; the name reached then is returned even
// when still longer. `isNew` is true when the collection does not know the
// name; the collection is not changed.
struct MetafieldName {
  std::string reference;
  bool isNew = false;
};
MetafieldName createTheRightName(std::uint64_t index, std::string templateName, std::string zone,
                                 const std::string& suffix, std::int64_t limit,
                                 const MetafieldColletcion& collection);

// Names the variable of (template, zone, suffix) and declares it on the
// server unless the collection knows it already (DEBUG "Meta field %s will
// be reused"). A declared name is added to the collection with `adom`.
// Returns the reference; on a failed declaration "error creating Metafield:
// %s" and the collection stays unchanged.
util::Result<std::string> nameAndCreateMetaField(OrvaneClient& client, const std::string& adom,
                                                 const std::string& templateName,
                                                 const std::string& zone, bool legacy,
                                                 MetafieldColletcion& collection,
                                                 const std::string& suffix);

// Declares one bare name somewhere: on the server for a restore, in a
// record for a plan or a verification.
using MetafieldDeclarer = std::function<util::Result<void>(const std::string& bareName)>;

// The same step with the declaration handed to `declare`.
util::Result<std::string> nameAndCreateMetaField(const MetafieldDeclarer& declare,
                                                 const std::string& adom,
                                                 const std::string& templateName,
                                                 const std::string& zone, bool legacy,
                                                 MetafieldColletcion& collection,
                                                 const std::string& suffix);

// Whether the device entries of one interface's parameters (every entry but
// the first, default one) agree on `field` ("Cost", "Priority",
// "VolumeRatio", "Weight", "Gateway", "Gateway6", "Source", "Source6",
// "Status"). Empty list: false; one or two entries: true; an unknown field
// name with three entries or more: false.
bool isSameFieldValue(const std::vector<SDWANTemplateInterfaceParameters>& parameters,
                      std::string_view field);

}  // namespace orvlib
