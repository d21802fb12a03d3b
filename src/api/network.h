// The agent's network settings, as the platform's clients take them.
#pragma once

#include "platform/http.h"

namespace stelvik {

// User-Agent "Stelvik/<version>", and the proxy that HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY name for each address (ProxyForUrl), read from
// the environment at each connection.
platform::NetworkSettings AgentNetworkSettings();

}  // namespace stelvik
