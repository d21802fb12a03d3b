/*
 * Checks the fixed type and log level of every event kind, and how WriteEvent sends events to the
 * process-wide sink. With no sink set they are dropped. While sinks are nested they go to the
 * innermost RecordingEventSink, and once the inner one is destroyed they go to the outer one
 * again.
 */
#include "runtime/events.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "recording_event_sink.h"

namespace stelvik {
namespace {

using testing_support::RecordedEvent;
using testing_support::RecordingEventSink;

TEST(EventsTest, EachKindHasItsTypeAndLogLevel) {
  struct Case {
    EventKind kind;
    EventType type;
    int64_t level;
  };
  const Case cases[] = {
      {EventKind::kInstalled, EventType::kInformation, kInfo},
      {EventKind::kInstallFailed, EventType::kError, kError},
      {EventKind::kUninstalled, EventType::kInformation, kInfo},
      {EventKind::kUninstallFailed, EventType::kError, kError},
      {EventKind::kServiceStarted, EventType::kInformation, kInfo},
      {EventKind::kServiceStopped, EventType::kInformation, kInfo},
      {EventKind::kServiceFatal, EventType::kError, kError},
      {EventKind::kUpdateApplied, EventType::kInformation, kInfo},
      {EventKind::kUpdateFailed, EventType::kError, kError},
      {EventKind::kUpdateRolledBack, EventType::kWarning, kWarn},
  };
  // The table covers every kind once.
  ASSERT_EQ(std::size(cases), std::size(kAllEventKinds));
  // Comparing by index also checks that kAllEventKinds lists the kinds in this order.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].kind, kAllEventKinds[i]);
    EXPECT_EQ(TypeOf(cases[i].kind), cases[i].type);
    // LogLevelOf works from the type, so the one warning kind, kUpdateRolledBack, gets kWarn.
    EXPECT_EQ(LogLevelOf(TypeOf(cases[i].kind)), cases[i].level);
  }
}

TEST(EventsTest, EventsReachTheProcesssSinkWhileItIsSet) {
  // It is written before any RecordingEventSink exists, so neither recorded list below may contain
  // it.
  WriteEvent(EventKind::kInstalled, "before any sink");  // dropped
  std::vector<RecordedEvent> outer;
  {
    RecordingEventSink sink;
    WriteEvent(EventKind::kUpdateRolledBack, "Release 1.2.3.4 was rolled back");
    {
      RecordingEventSink inner;
      // Only the innermost sink gets this event; the check on outer below confirms the outer sink
      // never saw it.
      WriteEvent(EventKind::kServiceFatal, "Fatal error: boom");
      EXPECT_EQ(inner.Take(), (std::vector<RecordedEvent>{
                                  {EventKind::kServiceFatal, EventType::kError,
                                   "Fatal error: boom"}}));
    }
    // The sink before the inner one is back.
    WriteEvent(EventKind::kUpdateApplied, "Update successful");
    // Taken while the sink is alive, because its destructor hands the process sink back.
    outer = sink.Take();
  }
  EXPECT_EQ(outer, (std::vector<RecordedEvent>{
                       {EventKind::kUpdateRolledBack, EventType::kWarning,
                        "Release 1.2.3.4 was rolled back"},
                       {EventKind::kUpdateApplied, EventType::kInformation,
                        "Update successful"},
                   }));
  // Once both sinks are gone the process sink is null again, so the destructors restored the state
  // from before the test. Setting null here keeps it that way.
  EXPECT_EQ(SetEventSink(nullptr), nullptr);
}

}  // namespace
}  // namespace stelvik
