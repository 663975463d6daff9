// Base64 configuration payloads: the stream decoder given the text whole
// against the same text in pieces, the wide path against the character-wise
// one, the kept part on a fault, and the round trip of what was decoded.
#include <cstdlib>

#include "fuzz/support.hpp"
#include "tests/support/codec.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzing::asText(data, size);
  const auto whole = testing_support::base64Decode(input);
  // In pieces of a size the input picks, the stream decoder agrees.
  const std::size_t step = size == 0 ? 1 : 1 + data[0] % 64;
  util::Base64StreamDecoder stream;
  std::string streamed;
  for (std::size_t at = 0; at < size; at += step) stream.feed(input.substr(at, step), streamed);
  const auto streamFault = stream.finish();
  if (streamed != whole.bytes || streamFault.has_value() != whole.fault.has_value()) std::abort();
  if (whole.fault && streamFault->offset != whole.fault->offset) std::abort();
  // The character-wise path, in the same pieces, agrees with the wide one.
  util::Base64StreamDecoder scalar(util::Base64StreamDecoder::Path::Scalar);
  std::string scalarBytes;
  for (std::size_t at = 0; at < size; at += step) scalar.feed(input.substr(at, step), scalarBytes);
  const auto scalarFault = scalar.finish();
  if (scalarBytes != streamed || scalarFault.has_value() != streamFault.has_value()) std::abort();
  if (scalarFault && scalarFault->offset != streamFault->offset) std::abort();
  if (whole.fault) {
    if (whole.fault->offset > size) std::abort();  // the end of the input may be named
    (void)whole.fault->text();
  }
  // Every kept byte comes from whole groups, which encode back to text that
  // decodes without a fault to the same bytes.
  const auto back = testing_support::base64Decode(testing_support::base64Encode(whole.bytes));
  if (back.fault || back.bytes != whole.bytes) std::abort();
  return 0;
}
