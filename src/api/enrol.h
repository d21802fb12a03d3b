// Enrolment: trades an enrolment token for the agent's identity and keys.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik {

class ConfigCache;

// Enrols this machine with the web service at `serviceUrl` (ending in "/")
// using the token as typed, and stores the configuration in `configs` and
// agent.json. Fails when the request fails, the answer lacks a member, or
// the configuration cannot be written (an identity the service knows but
// this machine would lose).
Status Register(ConfigCache& configs,
                std::string_view oldToken,
                std::string_view serviceUrl);

// Splits a host name at its first "." into the short name and the rest.
std::pair<std::string, std::string> SplitHostName(std::string_view host);

}  // namespace stelvik
