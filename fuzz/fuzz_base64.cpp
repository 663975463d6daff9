// Base64 configuration payloads: the in-place decoder against the copying
// one, the stream decoder given the text in pieces, the kept part on a
// fault, and the round trip of what was decoded.
#include <cstdlib>

#include "fuzz/support.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzing::asText(data, size);
  std::string inPlace(input);
  const auto fault = util::base64DecodeInPlace(inPlace);
  const util::Base64Decoded copied = util::base64Decode(input);
  if (copied.bytes != inPlace || copied.fault.has_value() != fault.has_value()) std::abort();
  // In pieces of a size the input picks, the stream decoder agrees.
  const std::size_t step = size == 0 ? 1 : 1 + data[0] % 64;
  util::Base64StreamDecoder stream;
  std::string streamed;
  for (std::size_t at = 0; at < size; at += step) stream.feed(input.substr(at, step), streamed);
  const auto streamFault = stream.finish();
  if (streamed != inPlace || streamFault.has_value() != fault.has_value()) std::abort();
  if (fault && streamFault->offset != fault->offset) std::abort();
  if (fault) {
    if (fault->offset > size) std::abort();  // the end of the input may be named
    (void)fault->text();
  }
  // Every kept byte comes from whole groups, which encode back to text that
  // decodes without a fault to the same bytes.
  const util::Base64Decoded back = util::base64Decode(util::base64Encode(inPlace));
  if (back.fault || back.bytes != inPlace) std::abort();
  return 0;
}
