#include "runtime/events.h"

#include <atomic>

namespace stelvik {
namespace {

std::atomic<EventSink*> g_sink{nullptr};

}  // namespace

EventType TypeOf(EventKind kind) {
  switch (kind) {
    case EventKind::kInstallFailed:
    case EventKind::kUninstallFailed:
    case EventKind::kServiceFatal:
    case EventKind::kUpdateFailed:
      return EventType::kError;
    case EventKind::kUpdateRolledBack:
      return EventType::kWarning;
    case EventKind::kInstalled:
    case EventKind::kUninstalled:
    case EventKind::kServiceStarted:
    case EventKind::kServiceStopped:
    case EventKind::kUpdateApplied:
      break;
  }
  return EventType::kInformation;
}

int64_t LogLevelOf(EventType type) {
  switch (type) {
    case EventType::kWarning:
      return kWarn;
    case EventType::kError:
      return kError;
    case EventType::kInformation:
      break;
  }
  return kInfo;
}

EventSink* SetEventSink(EventSink* sink) {
  return g_sink.exchange(sink);
}

void WriteEvent(EventKind kind, std::string_view text) {
  if (EventSink* sink = g_sink.load())
    sink->Write(kind, TypeOf(kind), text);
}

}  // namespace stelvik
