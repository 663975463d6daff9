// Server answers of the inventory, backup-selection, workspace, metafield and
// template calls, each decoded by the call that reads it. The first byte
// picks the call; the rest is its answer (several answers separated by NUL
// bytes for the calls that make more than one exchange).
#include <array>
#include <functional>

#include "fuzz/support.hpp"
#include "orv-cli/backup/backup_driver.hpp"
#include "orvanelib/inventory/queries.hpp"
#include "orvanelib/sdwan/metafields.hpp"
#include "orvanelib/sdwan/sdwan_writes.hpp"
#include "orvanelib/sdwan/workspace.hpp"

namespace {

using orvlib::OrvaneClient;

// Reads one answer twice: as the parsed value through adomsOf, then as text again through the
// typed decoder, so both readers meet the same data.
void adomList(OrvaneClient& c) {
  auto answer = orvlib::GetAdoms(c);
  if (!answer) return;
  orvlib::adomsOf(*answer);
  // The typed decoder takes text, hence the trip back through toJson; its verdict is dropped, as
  // only a crash counts here.
  orvlib::AdomResultStruct typed;
  (void)orvlib::decodeAdomResult(orvlib::toJson(*answer), typed);
}

void templateMember(OrvaneClient& c) {
  orvlib::SDWANTemplateDataInterface member;
  member.Interface = {"port1"};
  member.Zone = "virtual-wan-link";
  (void)orvlib::SDWANAddInterfaceMemeber(c, member, "root", false, "tpl");
}

// The position in this table is what an input's first byte selects, so inserting or reordering
// entries sends saved inputs to other calls. The size must be kept equal to the number of entries:
// a larger one leaves empty functions at the end, which throw when called.
const std::array<std::function<void(OrvaneClient&)>, 18> kCalls{
    [](OrvaneClient& c) { (void)orvlib::GetInfo(c); },
    [](OrvaneClient& c) { (void)orvlib::GetORVStatus(c); },
    adomList,
    [](OrvaneClient& c) { (void)orvlib::GetAdomInfo(c, "root"); },
    [](OrvaneClient& c) { (void)orvlib::ListDeviceInAdom(c, "root"); },
    [](OrvaneClient& c) { (void)orvlib::GetDeviceStatus(c, "dev1"); },
    [](OrvaneClient& c) { (void)orvcli::listForRun(c, "root", "", "").devices; },
    [](OrvaneClient& c) { (void)orvcli::listForRun(c, "root", "^b.*[0-9]$", "").devices; },
    [](OrvaneClient& c) { (void)orvlib::GetAllMetafields(c); },
    [](OrvaneClient& c) { (void)orvlib::CreateMetaField(c, "v"); },
    [](OrvaneClient& c) { (void)orvlib::SetVdomMetaField(c, "root", "dev1", "root", "v", "x"); },
    [](OrvaneClient& c) { (void)orvlib::isWorkspaceMode(c, "root"); },
    [](OrvaneClient& c) { (void)orvlib::adomLocker(c, "root", "lock"); },
    [](OrvaneClient& c) { (void)orvlib::SDWANAddTemplate(c, "tpl", "root"); },
    [](OrvaneClient& c) { (void)orvlib::SDWANDelAllMemberInterface(c, "root", false, "tpl"); },
    templateMember,
    [](OrvaneClient& c) {
      (void)orvlib::associateTemplateDevice(c, {{"dev1", "root"}, {"dev2", "vd"}}, "root", "tpl");
    },
    [](OrvaneClient& c) {
      // Built anew for each input, so no metafield known from an earlier run changes what this one
      // does.
      orvlib::MetafieldColletcion known;
      (void)orvlib::nameAndCreateMetaField(c, "root", "template", "zone", false, known, "cost");
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no call to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  // The remainder keeps any byte within the table: 20 gives 20 % 18 = 2, adomList, and 255 gives
  // 3, GetAdomInfo.
  const auto& call = kCalls[data[0] % kCalls.size()];
  const std::string_view body = fuzzing::asText(data + 1, size - 1);
  // Entry 0 also hands the body straight to the result decoder, unsplit, so NUL bytes reach it
  // too.
  if (data[0] % kCalls.size() == 0) {
    orvlib::PostResultStruct partial;
    (void)orvlib::decodePostResult(body, &partial);
  }
  // At most 8 answers: the eighth keeps any further NUL bytes, and a request after the last answer
  // fails with EOF.
  fuzzing::ScriptedClient scripted(fuzzing::splitAnswers(body, 8));
  call(scripted.client);
  return 0;
}
