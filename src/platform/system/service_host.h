// Running a service handler: under the Service Control Manager, or by hand
// in a console where Ctrl+C and the like become stop requests. The handler
// talks to either dispatcher through the same queue pair.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stelvik::platform {

// The numbers of the Windows service API that the handler uses.
namespace svc {
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kStartPending = 2;
inline constexpr uint32_t kStopPending = 3;
inline constexpr uint32_t kRunning = 4;
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
}  // namespace svc

// A status report as the manager receives it; the dispatcher adds the
// service type (own process).
struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// One control request, with the status last reported (state STOPPED before
// the first report).
struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t eventType = 0;
  uintptr_t eventData = 0;
  uintptr_t context = 0;
  ServiceStatus currentStatus{};
};

// The dispatcher's side of the queue pair, as the handler sees it.
class ServiceQueues {
 public:
  virtual ~ServiceQueues() = default;
  // Waits for the next control request; requests come one at a time, in
  // the order received.
  virtual ChangeRequest Receive() = 0;
  // Hands a report to the dispatcher; returns once it has taken it.
  virtual void Report(const ServiceStatus& status) = 0;
};

// What a handler returns: whether `exitCode` is service-specific, and the
// code the dispatcher reports with SERVICE_STOPPED.
struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
};

using ServiceHandler =
    std::function<ServiceExit(const std::vector<std::string>& args,
                              ServiceQueues& queues)>;

// Hands a hardware fault of the calling thread that nothing handles (an
// access violation, a stack overflow, a division by zero) to `onFault`
// with its description, in place of the system's crash handling.
// `onFault` must end the process. Faults of other threads are left to the
// handler that was in place before.
void GuardThreadFaults(void (*onFault)(const std::string& fault));

// True when the Service Control Manager started this process.
Result<bool> IsWindowsService();

// Connects to the manager as the service `name`, runs `handler` on a
// thread of the dispatcher, forwards control requests and reports, and
// reports SERVICE_STOPPED with the handler's exit code once it returns.
// Returns when the manager lets go of the process.
Status RunService(std::string_view name, const ServiceHandler& handler);

// Runs `handler` on the calling thread; every console signal (Ctrl+C,
// Ctrl+Break, close, log-off, shut-down) becomes a stop request. Reports
// are taken and not shown.
Status RunInConsole(std::string_view name, const ServiceHandler& handler);

}  // namespace stelvik::platform
