/*
 * Checks which proxy the environment yields for a host, with variables taken from a map so that
 * the machine's own settings have no influence. Each case is reduced to one string, either
 * "direct" or the proxy and the variable it came from.
 */
#include "orvanelib/transport/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Environment = std::map<std::string, std::string>;

std::string proxyFor(const std::string& host, const Environment& env) {
  // Returns null for an unset variable but a pointer to an empty string for one set to nothing.
  // The cases rely on that difference: an empty no_proxy still hides NO_PROXY.
  auto found = orvlib::environmentProxyFor(host, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  return found ? found->proxy + " from " + found->variable : "direct";
}

// An empty https_proxy falls through to all_proxy, and credentials are removed from the result.
// Exemptions ignore case and match whole labels: "example.net" covers orv.example.net, "ample.net"
// does not.
TEST(EnvironmentProxy, ChosenAsLibcurlDoes) {
  const struct {
    const char* host;
    Environment env;
    const char* expected;
  } cases[] = {
      {"orv.example.net", {}, "direct"},
      {"orv.example.net", {{"http_proxy", "http://p:3128"}}, "direct"},  // http only
      {"orv.example.net", {{"https_proxy", "http://p:3128"}}, "http://p:3128 from https_proxy"},
      {"orv.example.net",
       {{"HTTPS_PROXY", "p:3128"}, {"ALL_PROXY", "q:1"}},
       "p:3128 from HTTPS_PROXY"},
      {"orv.example.net", {{"https_proxy", ""}, {"all_proxy", "q:1"}}, "q:1 from all_proxy"},
      {"orv.example.net",
       {{"https_proxy", "http://user:s3cret@p:3128/"}},
       "http://p:3128/ from https_proxy"},
      {"orv.example.net", {{"https_proxy", "p:1"}, {"no_proxy", "*"}}, "direct"},
      {"orv.example.net", {{"https_proxy", "p:1"}, {"no_proxy", "lab, .example.net"}}, "direct"},
      {"ORV.Example.NET", {{"https_proxy", "p:1"}, {"NO_PROXY", "example.net"}}, "direct"},
      {"orv.example.net",
       {{"https_proxy", "p:1"}, {"no_proxy", "ample.net"}},
       "p:1 from https_proxy"},
      // no_proxy, when set, is the list: NO_PROXY is not read then.
      {"orv.example.net",
       {{"https_proxy", "p:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
       "p:1 from https_proxy"},
      {"[::1]", {{"https_proxy", "p:1"}, {"no_proxy", "::1"}}, "direct"},
      {"127.0.0.1", {{"https_proxy", "p:1"}, {"no_proxy", "localhost 127.0.0.1"}}, "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyFor(c.host, c.env), c.expected) << c.host;
  }
}

}  // namespace
