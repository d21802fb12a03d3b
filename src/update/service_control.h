// Control of the installed service "Stelvik" through the system's sc tool,
// and the swap of the service executable, for the updater.
#pragma once

#include <chrono>
#include <string>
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

// Starts the service as StartDaemon does, trying again every 2 s for at
// most `limit` while the start fails (a service that is still stopping
// refuses to start). Fails with the last failure.
Status StartDaemonWithRetries(std::chrono::milliseconds limit);

// Whether `sc query` reports the service RUNNING; fails when it cannot be
// queried.
Result<bool> IsDaemonRunning();

// StopDaemon, then waits (WaitForDaemonStopped) for at most `limit`: sc
// stop only asks, and the old process may still hold its executable. Fails
// as StopDaemon fails; a service still stopping after `limit` is logged at
// WARN and counts as stopped.
Status StopDaemonAndWait(std::chrono::milliseconds limit);

// Waits until `sc query` reports the service STOPPED, asking every 200 ms
// for at most `limit`. Fails when it does not stop in time (or cannot be
// queried by then).
Status WaitForDaemonStopped(std::chrono::milliseconds limit);

// Replaces the service executable beside the running executable with a
// copy of `source` in one step (SwapInCopy): written beside it and flushed
// first, so that it is never missing or partial, and left as it was on
// any failure.
Status UpdateDaemon(const std::string& source);

}  // namespace stelvik
