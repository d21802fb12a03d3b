// Access-key rotation, run at every start before the channel opens.
#pragma once

#include <chrono>

#include "api/renewal.h"
#include "base/error.h"

namespace stelvik {

class ConfigCache;

// Lists the existing keys, creates a new one valid for 60 days, publishes
// a record with it in `configs` and stores it in agent.json, then deletes
// every listed key with the new one. A failed deletion is logged and does
// not fail the rotation.
Status RotateAccessKey(ConfigCache& configs);

// RotateAccessKey, its outcome logged as every start logs it; true when
// it succeeded.
bool RenewAccessKey(ConfigCache& configs);

// Renews the key while the agent runs, on `schedule` (once a day of
// uptime), so that a long-running agent never reaches the key's expiry.
// The first call only starts the schedule. Called from one task; `now` is
// the clock's reading, given by tests.
void RenewAccessKeyIfDue(ConfigCache& configs,
                         RenewalSchedule& schedule,
                         std::chrono::steady_clock::time_point now =
                             std::chrono::steady_clock::now());

}  // namespace stelvik
