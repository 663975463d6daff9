// Arbitrary UTF-8 (valid or not) through the text renderers: %v and %q of a
// text, %v of decoded JSON, and the tab writer's layout and width rule.
#include <cstdlib>
#include <sstream>

#include "fuzz/support.hpp"
#include "orvanelib/transport/jsondecode.hpp"
#include "util/gofmt.hpp"
#include "util/tabwriter.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzing::asText(data, size);
  (void)util::goSprintf("%v %q %s %x %.3s %8s %-5v", text, text, text, text, text, text, text);
  (void)util::goQuote(text);
  // The text as a format: every directive without an argument must be
  // rendered, never read past the list.
  (void)util::goVsprintf(text, {});
  if (auto parsed = orvlib::json::parse(text)) (void)util::goSprintf("%v", *parsed);

  if (util::TabWriter::width(text) != util::codePointCount(text)) std::abort();
  const std::string laidOut = util::TabWriter::format(text);
  std::ostringstream out;
  util::TabWriter writer(out);
  writer.write(text);
  writer.flush();
  if (out.str() != laidOut) std::abort();
  return 0;
}
