// The proxy that the environment makes an https request go through, as
// libcurl chooses it, for the messages of a failed connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvlib {

struct EnvironmentProxy {
  std::string proxy;     // as the variable names it, without user and password
  std::string variable;  // the variable that names it
};

// The proxy for an https request to `host`: the first non-empty variable of
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY; none when no_proxy (or,
// when that is unset, NO_PROXY) is "*" or lists `host` or a domain it is in
// (entries separated by commas or blanks, a leading dot allowed). `lookup`
// is getenv or a stand-in.
std::optional<EnvironmentProxy> environmentProxyFor(
    std::string_view host, const std::function<const char*(const char*)>& lookup);

}  // namespace orvlib
