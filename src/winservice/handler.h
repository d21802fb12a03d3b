// The service's handler: what it reports to the Service Control Manager and
// how it answers control requests, whichever dispatcher runs it. Also the
// crash guard of the service worker.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/system/service_host.h"

namespace stelvik {

inline constexpr std::string_view kServiceName = "Stelvik";

// Carries the handler. `startWorker` starts the service worker beside the
// control loop; it is the one thing the handler does besides reporting.
struct MyService {
  std::function<Status()> startWorker;
  // Called once on stop or shutdown, after the stop-pending report and
  // before Execute returns; may be empty.
  std::function<void()> stopping;

  // Reports start-pending, then running (stop and shutdown accepted), starts
  // the worker, and answers requests until stop or shutdown, which is
  // reported as stop-pending. Interrogate is answered with the status it
  // carries; other codes get no answer. Returns (false, 0); (true, 1) when
  // the worker cannot be started, after a stop-pending report.
  platform::ServiceExit Execute(const std::vector<std::string>& args,
                                platform::ServiceQueues& queues) const;
};

// Runs `work`. An exception that escapes it is handed to `onFault` as text
// ("Fatal error: %v" is its caller's); `onFault` must not return.
void CrashGuard(const std::function<void()>& work,
                const std::function<void(const std::string& fault)>& onFault);

}  // namespace stelvik
