// Proxy choice from the standard environment variables, as clients on
// other systems honour them (the system's HTTP client does not read them).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stelvik {

// HTTPS_PROXY, HTTP_PROXY and NO_PROXY; the upper-case name wins over the
// lower-case one when both are set.
struct ProxyEnv {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;
};

// The proxy URL for a request to `url` ("http://", "https://", "ws://" or
// "wss://"; ws and wss are treated as http and https), or nothing for a
// direct connection: no variable for the scheme, a URL that does not parse,
// a loopback host (localhost, 127.0.0.0/8, ::1), or a host that NO_PROXY
// matches. NO_PROXY is a comma-separated list, case-insensitive: "*"
// matches every host; "example.com" matches that name and its subdomains,
// ".example.com" and "*.example.com" only the subdomains; an IP address
// matches itself, a CIDR range its addresses; a ":port" after a name or
// address limits the entry to that port (the URL's, or its scheme's
// default). A proxy value without "://" is taken as "http://" + value.
std::optional<std::string> ProxyForUrl(std::string_view url,
                                       const ProxyEnv& env);

// Reads the variables through `get_env` (platform::GetEnv in the agent):
// for each, the upper-case name, then the lower-case one when that is
// unset or empty.
ProxyEnv ReadProxyEnv(
    const std::function<std::optional<std::string>(std::string_view)>& get_env);

}  // namespace stelvik
