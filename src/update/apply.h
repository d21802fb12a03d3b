// The updater role: applying a release without ever leaving the machine
// without a working agent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik {

// The updater copy is not trusted to end by itself: everything it does
// before it stops the service must end within this, or it gives up.
inline constexpr std::chrono::minutes kUpdatePrepareLimit{10};

// After the stop, every wait of the updater is bounded on its own; this is
// their sum (stop, swap, start with retries, the new service's health
// watch, and a rollback's stop and start).
inline constexpr std::chrono::minutes kUpdateFinishLimit{6};

// How long a new service has to show that it is healthy (running, its
// channel opened) before the updater puts the previous release back.
inline constexpr std::chrono::minutes kHealthWatch{2};

// How long the updater (and the package's upgrade) waits for the stopped
// service to end.
inline constexpr std::chrono::seconds kServiceStopWait{30};

// A start refused while the old process is still ending is tried again
// for this long.
inline constexpr std::chrono::seconds kServiceStartRetries{60};

// Waits until the service has left the health mark `mark` holding
// `version` (VersionOutputMatches: "1.4.0.0" is "1.4.0"; its channel
// opened) and runs; fails with what it saw when
// `limit` passes first.
Status WatchHealth(const std::string& mark,
                   std::string_view version,
                   std::chrono::milliseconds limit);

// The updater role: fetches, verifies and stages the release while the
// service still runs, checks the new executable's version, then stops the
// service, swaps the executables in one step each, starts the service
// again and watches it; a new service that does not become healthy is
// replaced by the previous release, which is then held back for a day.
// Loads the configuration itself: the updater is a process of its own.
Status DoUpdate();

}  // namespace stelvik
