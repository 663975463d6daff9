// The SD-WAN document given to the restore, and the four answers the
// collection reads. The first byte picks the decoder; the rest is its input.
// A document that decodes must encode to a text that decodes to the same
// document once normalized (texts XML cannot carry become U+FFFD).
#include <cstdlib>

#include "fuzz/support.hpp"
#include "orvanelib/sdwan/sdwan_document.hpp"
#include "orvanelib/sdwan/sdwan_queries.hpp"

namespace {

void document(std::string_view bytes) {
  auto decoded = orvlib::decodeSDWANData(bytes);
  if (!decoded) return;
  const std::string once = orvlib::encodeSDWANData(*decoded);
  auto again = orvlib::decodeSDWANData(once);
  if (!again) std::abort();
  if (orvlib::encodeSDWANData(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzzing::quietLibraryLog();
  const std::string_view input = fuzzing::asText(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      document(input);
      break;
    case 1:
      (void)orvlib::decodeSDWANProfiles(input);
      break;
    case 2:
      (void)orvlib::decodeSDWANProfileDetail(input);
      break;
    case 3:
      (void)orvlib::decodeSDWANNormalized(input);
      break;
    case 4:
      (void)orvlib::decodeSDWANMapping(input);
      break;
  }
  return 0;
}
