#include "orvanelib/transport/proxy_env.hpp"

#include <algorithm>
#include <cctype>

namespace orvlib {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view variable(const std::function<const char*(const char*)>& lookup, const char* name) {
  const char* value = lookup(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

// Whether one no_proxy entry covers `host` (lower case, no brackets).
bool entryCovers(std::string_view entry, std::string_view host) {
  while (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
  if (entry.empty()) return false;
  const std::string wanted = lower(entry);
  if (host == wanted) return true;
  return host.size() > wanted.size() && host.ends_with(wanted) &&
         host[host.size() - wanted.size() - 1] == '.';
}

bool excluded(std::string_view list, std::string_view host) {
  if (list == "*") return true;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find_first_of(", \t", start), list.size());
    if (entryCovers(list.substr(start, end - start), host)) return true;
    start = end + 1;
  }
  return false;
}

// The proxy's URL without "user:password@": a log line never shows them.
std::string withoutCredentials(std::string_view proxy) {
  const std::size_t scheme = proxy.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(proxy.find('/', authority), proxy.size());
  const std::size_t at = proxy.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(proxy);
  return std::string(proxy.substr(0, authority)) + std::string(proxy.substr(at + 1));
}

}  // namespace

std::optional<EnvironmentProxy> environmentProxyFor(
    std::string_view host, const std::function<const char*(const char*)>& lookup) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::string name = lower(host);
  const char* noProxyName = lookup("no_proxy") != nullptr ? "no_proxy" : "NO_PROXY";
  if (excluded(variable(lookup, noProxyName), name)) return std::nullopt;
  for (const char* candidate : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const std::string_view value = variable(lookup, candidate);
    if (!value.empty()) return EnvironmentProxy{withoutCredentials(value), candidate};
  }
  return std::nullopt;
}

}  // namespace orvlib
