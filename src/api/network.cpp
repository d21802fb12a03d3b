#include "api/network.h"

#include <optional>
#include <string>

#include "api/proxy.h"
#include "platform/files/fs.h"
#include "runtime/identity.h"
#include "runtime/log.h"

namespace stelvik {
namespace {

// The setting is the machine's, so one copy serves the whole process, as
// the HTTP sessions below it do; it lives as long as the process.
MachineProxySetting& MachineSetting() {
  static MachineProxySetting setting(
      platform::ReadMachineProxy, [](const Error& e) {
        Log(kWarn, "Keeping the machine's proxy setting as last read: %v", e);
      });
  return setting;
}

}  // namespace

platform::NetworkSettings AgentNetworkSettings() {
  platform::NetworkSettings settings;
  settings.user_agent = "Stelvik/" + std::string(kVersion);
  settings.proxy_for = [](std::string_view url) {
    const ProxyEnv env = ReadProxyEnv(platform::GetEnv);
    // Only asked for when it can decide: a proxy of the environment wins.
    std::optional<MachineProxy> machine;
    if (!env.NamesProxy())
      machine = MachineSetting().Get();
    return ProxyForUrl(url, env, machine);
  };
  return settings;
}

}  // namespace stelvik
