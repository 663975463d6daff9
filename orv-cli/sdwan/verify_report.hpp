// The run report of workaroundSDWAN70 -verify, built from its verification.
#pragma once

#include "orv-cli/run_report.hpp"
#include "orvanelib/sdwan/sdwan_verify.hpp"

namespace orvcli {

// workaroundSDWAN70 -verify: summary {"templates", "matching", "differing",
// "differences"}; one record per template verified: {"kind": "template",
// "adom", "name", "outcome": "matches" or "differs", "differences": count},
// then one per difference: {"kind": "difference", "adom", "template", "text"}.
RunReport verifyReport(const orvlib::SDWANVerifyReport& verified);

}  // namespace orvcli
