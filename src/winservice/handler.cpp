/*
 * Runs the service handler's control loop: it reports start-pending and running, starts the
 * worker, then answers control requests until stop or shutdown. It also wraps work so that any
 * escaping exception reaches the fault callback as text.
 */
#include "winservice/handler.h"

#include <exception>

namespace stelvik {

using namespace platform::svc;

platform::ServiceExit MyService::Execute(
    const std::vector<std::string>&,
    platform::ServiceQueues& queues) const {
  queues.Report({.state = kStartPending});
  // Running is reported before the worker starts, so a failed start comes after a running report.
  queues.Report({.state = kRunning, .accepts = kAcceptStop | kAcceptShutdown});
  if (auto started = startWorker(); !started) {
    queues.Report({.state = kStopPending});
    return {true, 1};
  }
  for (;;) {
    const platform::ChangeRequest c = queues.Receive();
    switch (c.cmd) {
      case kControlInterrogate:
        queues.Report(c.currentStatus);
        break;
      case kControlStop:
      case kControlShutdown:
        queues.Report({.state = kStopPending});
        if (stopping)
          stopping();
        return {false, 0};
      default:
        break;
    }
  }
}

void CrashGuard(const std::function<void()>& work,
                const std::function<void(const std::string& fault)>& onFault) {
  try {
    work();
  } catch (const std::exception& e) {
    onFault(e.what());
  } catch (...) {
    // Exceptions not derived from std::exception carry no message, so a fixed text is passed.
    onFault("unknown exception");
  }
}

}  // namespace stelvik
