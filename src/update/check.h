// Whether the web service publishes a release other than this one, and
// which: the update check and the choice among the published versions.
#pragma once

#include <string>

#include "base/error.h"

namespace stelvik {

// The outcome of an update check: when `available`, the release's version
// text and the SHA-512 digest of its archive. A release refused by the
// version floor is not available but keeps its version, so that the
// updater names it.
struct UpdateCheck {
  bool available = false;
  std::string version;
  std::string hash;
};

class ConfigCache;

// Skips the check (not available, no error) while the updater copy beside
// the running executable is less than 12 hours old; otherwise asks the web
// service (DoCheckForUpdates).
Result<UpdateCheck> CheckForUpdates(ConfigCache& configs);

// Asks the web service of the configuration in `configs` which releases
// it publishes and picks the newest. A release below this agent's floor
// (IsBelowFloor), logged at ERROR, and a release rolled back on this
// machine within the last day are not reported as available.
Result<UpdateCheck> DoCheckForUpdates(ConfigCache& configs);

// A check's outcome in a few words, for the service's status file:
// "no update", "update available: V" or "failed: <why>".
std::string UpdateCheckOutcome(const Result<UpdateCheck>& check);

}  // namespace stelvik
