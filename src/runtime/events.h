// The agent's events for administrators and their monitoring: the few
// moments of its life (installation and removal, the service's start,
// stop and fatal error, an update applied, failed or rolled back) that go
// to the Windows Event Log besides the log file. The process writes them
// through one sink, as it writes its lines through the log's sinks; tests
// put a recording sink in.
#pragma once

#include <string>
#include <string_view>

#include "platform/system/event_log.h"
#include "runtime/log.h"

namespace stelvik {

enum class EventKind {
  kInstalled,
  kInstallFailed,
  kUninstalled,
  kUninstallFailed,
  kServiceStarted,
  kServiceStopped,
  kServiceFatal,  // the service ends with exit code 9
  kUpdateApplied,
  kUpdateFailed,
  kUpdateRolledBack,
};

inline constexpr EventKind kAllEventKinds[] = {
    EventKind::kInstalled,      EventKind::kInstallFailed,
    EventKind::kUninstalled,    EventKind::kUninstallFailed,
    EventKind::kServiceStarted, EventKind::kServiceStopped,
    EventKind::kServiceFatal,   EventKind::kUpdateApplied,
    EventKind::kUpdateFailed,   EventKind::kUpdateRolledBack,
};

using platform::EventType;

// Each kind has one type: the failures are errors, a rollback (which
// leaves the previous release working) a warning, the rest information.
EventType TypeOf(EventKind kind);

// The log level of a line that an event repeats.
int64_t LogLevelOf(EventType type);

// Where events go. Write is called from any thread and must neither fail
// nor write events itself.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Write(EventKind kind, EventType type, std::string_view text) = 0;
};

// Makes `sink` the process's sink (none: events are dropped) and returns
// the one before. Set at start-up, before other threads run; the sink must
// live until the process ends.
EventSink* SetEventSink(EventSink* sink);

// Writes one event with `text` through the process's sink, if there is one.
void WriteEvent(EventKind kind, std::string_view text);

// Logs the line at the level of the kind's type and writes the same text
// as the event, so that each text is written once, where it happens. The
// event is written whatever the log level.
template <class... Args>
void LogEvent(EventKind kind, LogFormat format, const Args&... args) {
  const std::string text = Format(format.text, args...);
  const int64_t level = LogLevelOf(TypeOf(kind));
  if (LogEnabled(level)) {
    std::string line(log_detail::Prefix(level));
    line += text;
    LogLine(level, line, format.where);
  }
  WriteEvent(kind, text);
}

}  // namespace stelvik
