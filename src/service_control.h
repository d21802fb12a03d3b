// Control of the installed service "Stelvik" through the system's sc tool,
// and the swap of the service executable, for the updater.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace stelvik {

// True when `substr` is not empty and occurs in `s` (byte-wise, case
// sensitive). An empty pattern is never found.
bool ContainsSubstring(std::string_view s, std::string_view substr);

// Stops the service if `sc query` says it runs; does not wait for it.
Status StopDaemon();

// Starts the service unless `sc query` says it runs; does not wait for it.
Status StartDaemon();

// Waits until `sc query` reports the service STOPPED, asking every 200 ms
// for at most `limit`. Fails when it does not stop in time (or cannot be
// queried by then).
Status WaitForDaemonStopped(std::chrono::milliseconds limit);

// Replaces the service executable beside the running executable with a
// copy of the main executable (the old one is moved to ".old" when it
// cannot be deleted).
Status UpdateDaemon();

}  // namespace stelvik
