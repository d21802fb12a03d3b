// Proxy choice: from the standard environment variables, as clients on
// other systems honour them (the system's HTTP client does not read them),
// else from the machine's setting for the system's HTTP client, which is
// what a service has (it runs without the administrator's environment).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/network/http.h"

namespace stelvik {

// HTTPS_PROXY, HTTP_PROXY and NO_PROXY; the upper-case name wins over the
// lower-case one when both are set.
struct ProxyEnv {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;

  // Whether a proxy is named (NO_PROXY alone names none).
  bool NamesProxy() const {
    return !https_proxy.empty() || !http_proxy.empty();
  }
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

// The machine's proxy setting (platform::ReadMachineProxy).
using MachineProxy = platform::MachineProxy;

// The proxy URL for a request to `url` that `machine` names, or nothing for
// a direct connection: a URL that does not parse, a scheme other than http,
// https, ws and wss, a loopback host, a host that the bypass list matches,
// or no entry for the scheme. An entry tagged "https=" serves https and
// wss, "http=" http and ws, an untagged one every scheme without a tagged
// entry; the first of each kind counts, and tags of other schemes are
// ignored. A value without "://" is taken as "http://" + value.
std::optional<std::string> MachineProxyForUrl(std::string_view url,
                                              const MachineProxy& machine);

// The agent's proxy for `url`: when the environment names a proxy, the
// environment's choice alone (it is the more specific setting, the
// process's own); else the machine's; else nothing.
std::optional<std::string> ProxyForUrl(
    std::string_view url,
    const ProxyEnv& env,
    const std::optional<MachineProxy>& machine);

// How long a reading of the machine's setting serves connections. The read
// is a registry lookup behind the system's API: cheap, but a burst of
// requests (a package list's downloads, the channel's connect request and
// its WebSocket) needs only one; an administrator's change still reaches
// a running service within this time, without a restart.
inline constexpr std::chrono::seconds kMachineProxyLifetime{60};

// The machine's proxy setting as the agent's connections follow it, read
// through `read` when first asked and again once the last read is older
// than kMachineProxyLifetime. A read that fails keeps the last setting
// read (none before the first) and is handed to `on_failure` once, then
// not again until a read has succeeded. Safe for concurrent use.
class MachineProxySetting {
 public:
  using Clock = std::chrono::steady_clock;
  using Reader = std::function<Result<std::optional<MachineProxy>>()>;

  MachineProxySetting(Reader read, std::function<void(const Error&)> on_failure)
      : read_(std::move(read)), on_failure_(std::move(on_failure)) {}

  std::optional<MachineProxy> Get(Clock::time_point now = Clock::now());

 private:
  const Reader read_;
  const std::function<void(const Error&)> on_failure_;
  std::mutex mu_;
  std::optional<Clock::time_point> read_at_;
  std::optional<MachineProxy> setting_;
  bool failing_ = false;
};

}  // namespace stelvik
