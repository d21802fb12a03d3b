// Self-update: whether the web service publishes a release other than this
// one, the hand-off to a detached updater copy, and the updater's work.
#pragma once

#include <string>

#include "base/error.h"

namespace stelvik {

// The outcome of an update check: when `available`, the release's version
// text and the SHA-512 digest of its archive.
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
// it publishes and picks the newest.
Result<UpdateCheck> DoCheckForUpdates(ConfigCache& configs);

// Writes the updater copy beside the running executable, starts it
// detached and waits for ever. Ends the process with 151 to 156 when the
// hand-off fails. Never returns.
[[noreturn]] void Update();

// The updater role: stops the service, fetches, verifies and unpacks the
// release, checks the new executable's version, swaps the service
// executable and starts the service again. Loads the configuration
// itself: the updater is a process of its own.
Status DoUpdate();

}  // namespace stelvik
