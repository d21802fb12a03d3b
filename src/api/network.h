// The agent's network settings, as the platform's clients take them.
#pragma once

#include "platform/network/http.h"

namespace stelvik {

// User-Agent "Stelvik/<version>", and the proxy for each address
// (ProxyForUrl): the one that HTTPS_PROXY, HTTP_PROXY and NO_PROXY name,
// read from the environment at each connection; when they name none, the
// machine's setting for the system's HTTP client (MachineProxySetting,
// read at most once a minute). A setting that cannot be read is logged at
// WARN once and the last one read (or none) stays in use.
platform::NetworkSettings AgentNetworkSettings();

}  // namespace stelvik
