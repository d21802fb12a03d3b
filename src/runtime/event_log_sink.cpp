#include "runtime/event_log_sink.h"

#include <atomic>

#include "platform/system/event_log.h"
#include "runtime/event_messages.h"  // windmc's, from event_messages.mc

namespace stelvik {
namespace {

class EventLogSink : public EventSink {
 public:
  void Write(EventKind kind, EventType type, std::string_view text) override {
    const Status s =
        platform::WriteEvent(kEventSource, type, EventMessageId(kind), text);
    // Logged, never written as an event: a broken Event Log cannot loop.
    if (!s && !warned_.exchange(true))
      Log(kWarn, "Failed to write to the Event Log: %v", s.error());
  }

 private:
  std::atomic<bool> warned_{false};
};

}  // namespace

uint32_t EventMessageId(EventKind kind) {
  switch (kind) {
    case EventKind::kInstalled:
      return MSG_INSTALLED;
    case EventKind::kInstallFailed:
      return MSG_INSTALL_FAILED;
    case EventKind::kUninstalled:
      return MSG_UNINSTALLED;
    case EventKind::kUninstallFailed:
      return MSG_UNINSTALL_FAILED;
    case EventKind::kServiceStarted:
      return MSG_SERVICE_STARTED;
    case EventKind::kServiceStopped:
      return MSG_SERVICE_STOPPED;
    case EventKind::kServiceFatal:
      return MSG_SERVICE_FATAL;
    case EventKind::kUpdateApplied:
      return MSG_UPDATE_APPLIED;
    case EventKind::kUpdateFailed:
      return MSG_UPDATE_FAILED;
    case EventKind::kUpdateRolledBack:
      return MSG_UPDATE_ROLLED_BACK;
  }
  return MSG_UPDATE_FAILED;  // not reached: every kind is listed
}

void InitEventLog() {
  // Never destroyed: a service's threads may write while the process ends.
  static EventLogSink* sink = new EventLogSink;
  SetEventSink(sink);
}

Status RegisterEventLogSource(std::string_view executable) {
  return platform::AddEventSource(kEventSource, executable);
}

void RefreshEventLogSource(std::string_view executable) {
  if (Status s = RegisterEventLogSource(executable); !s)
    Log(kWarn, "Failed to register the event source: %v", s.error());
}

void RegisterEventLogSourceIfMissing(std::string_view executable) {
  Result<std::string> registered =
      platform::EventSourceMessageFile(kEventSource);
  if (registered || !registered.error().Is(ErrorKind::kNotFound))
    return;
  Log(kInfo, "The event source %s is not registered: registering it",
      kEventSource);
  RefreshEventLogSource(executable);
}

Status UnregisterEventLogSource() {
  return platform::RemoveEventSource(kEventSource);
}

}  // namespace stelvik
