#include "api/network.h"

#include <string>

#include "api/proxy.h"
#include "platform/fs.h"
#include "runtime/identity.h"

namespace stelvik {

platform::NetworkSettings AgentNetworkSettings() {
  platform::NetworkSettings settings;
  settings.user_agent = "Stelvik/" + std::string(kVersion);
  settings.proxy_for = [](std::string_view url) {
    return ProxyForUrl(url, ReadProxyEnv(platform::GetEnv));
  };
  return settings;
}

}  // namespace stelvik
