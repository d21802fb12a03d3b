// Access-key rotation, run at every start before the channel opens.
#pragma once

#include <chrono>

#include "base/error.h"

namespace stelvik {

// Lists the existing keys, creates a new one valid for 60 days, stores it,
// then deletes every listed key with the new one. A failed deletion is
// logged and does not fail the rotation.
Status RotateAccessKey();

// RotateAccessKey, its outcome logged as every start logs it; true when
// it succeeded.
bool RenewAccessKey();

// Renews the key while the agent runs, on the schedule of RenewalSchedule
// (once a day of uptime), so that a long-running agent never reaches the
// key's expiry. The first call only starts the schedule. Called from one
// task; `now` is the clock's reading, given by tests.
void RenewAccessKeyIfDue(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace stelvik
