// The hand-off from the service to a detached updater copy: at the
// service's start, and once a day of uptime.
#pragma once

#include <expected>
#include <functional>

#include "base/error.h"
#include "platform/processes/process.h"
#include "update/check.h"

namespace stelvik {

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

// The hand-off at the service's start, skipped (logged) while another run
// holds the install folder's lock: a failure ends the process with its
// exit code. Otherwise waits for the updater, which stops this service,
// for at most the updater's own limits; when the updater ends without
// stopping it, or takes longer, logs why and returns, so that the service
// goes on at its current version.
void Update();

class ConfigCache;

// For the life of the service: checks once a day of uptime (spread over a
// few hours) and hands over to the updater when a release is available
// and no other run holds the install folder's lock, while the channel goes
// on. Never returns.
// `checked` is told each check's outcome.
void RunDailyUpdateChecks(
    ConfigCache& configs,
    const std::function<void(const Result<UpdateCheck>&)>& checked);

}  // namespace stelvik
