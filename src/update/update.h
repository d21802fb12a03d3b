// Self-update: whether the web service publishes a release other than this
// one, the hand-off to a detached updater copy, and the updater's work.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "platform/process.h"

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
// it publishes and picks the newest. A release rolled back on this machine
// within the last day is not reported as available.
Result<UpdateCheck> DoCheckForUpdates(ConfigCache& configs);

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

// A failed hand-off: the exit code that the service's start gives it, and
// the error logged.
struct HandOffFailure {
  unsigned exitCode;
  Error error;
};

// Writes the updater copy beside the running executable and starts it
// detached; logs "Updater binary created at %s" and "Updater started
// successfully in detached mode, exiting current process". A failure is
// logged at ERROR with its message and returned with its exit code (151 to
// 156).
std::expected<platform::DetachedProcess, HandOffFailure> HandOverToUpdater();

// The hand-off at the service's start: a failure ends the process with its
// exit code. Otherwise waits for the updater, which stops this service,
// for at most the updater's own limits; when the updater ends without
// stopping it, or takes longer, logs why and returns, so that the service
// goes on at its current version.
void Update();

// For the life of the service: checks once a day of uptime (spread over a
// few hours) and hands over to the updater when a release is available,
// while the channel goes on. Never returns.
void RunDailyUpdateChecks(ConfigCache& configs);

// Leaves the mark that tells the updater this service is healthy: written
// once per process, when the channel opens for the first time.
void MarkServiceHealthy();

// The updater role: fetches, verifies and stages the release while the
// service still runs, checks the new executable's version, then stops the
// service, swaps the executables in one step each, starts the service
// again and watches it; a new service that does not become healthy is
// replaced by the previous release, which is then held back for a day.
// Loads the configuration itself: the updater is a process of its own.
Status DoUpdate();

}  // namespace stelvik
