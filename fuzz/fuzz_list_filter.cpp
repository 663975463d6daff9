// A device-list answer (any bytes) read by the filtered parser getConfigs
// uses: the same verdict and the same tree as boost::json's own parse with
// the records' other members taken out, whole or cut into pieces (the first
// byte sets the piece size).
#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support.hpp"
#include "orvanelib/inventory/record_filter.hpp"

namespace {

namespace json = boost::json;

constexpr std::string_view kMembers[] = {"name", "sn"};

bool asked(std::string_view key) {
  for (std::string_view member : kMembers) {
    if (key == member) return true;
  }
  return false;
}

json::value filteredByHand(std::string_view text) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  json::error_code ec;
  json::value tree = json::parse(text, ec, {}, options);
  if (ec) return nullptr;
  json::value* results = tree.is_object() ? tree.get_object().if_contains("result") : nullptr;
  if (results == nullptr || !results->is_array()) return tree;
  for (json::value& result : results->get_array()) {
    json::value* data = result.is_object() ? result.get_object().if_contains("data") : nullptr;
    if (data == nullptr || !data->is_array()) continue;
    for (json::value& record : data->get_array()) {
      if (!record.is_object()) continue;
      json::object kept;
      for (const auto& member : record.get_object()) {
        if (asked(member.key())) kept[member.key()] = member.value();
      }
      record = std::move(kept);
    }
  }
  return tree;
}

json::value filtered(std::string_view text, std::size_t piece) {
  orvlib::FilteredListParser parser(kMembers);
  for (std::size_t at = 0; at < text.size(); at += piece) parser.write(text.substr(at, piece));
  return parser.finish();
}

// The same tree, but for a number of more digits than a double holds: read
// in pieces, boost::json may round it to the neighbouring double (1 ULP)
// where the whole text's parse rounds the other way. Out-of-range numbers
// read as infinities or NaN, which compare equal here too.
bool sameTree(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double();
    const double y = b.get_double();
    return x == y || (std::isnan(x) && std::isnan(y)) || std::nextafter(x, y) == y;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const json::array& x = a.get_array();
    const json::array& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameTree(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const json::object& x = a.get_object();
    const json::object& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !sameTree(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view text = fuzzing::asText(data + 1, size - 1);
  const json::value expected = filteredByHand(text);
  if (!sameTree(filtered(text, text.size() + 1), expected)) std::abort();
  if (!sameTree(filtered(text, piece), expected)) std::abort();
  return 0;
}
