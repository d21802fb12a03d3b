/*
 * Tests how event kinds map to Windows event log message IDs and that the running executable
 * carries a message for each of them. It also tests that a log source can be registered, written
 * to and removed, and that LogEvent reaches the event sink whatever the log level.
 * RecordingEventSink catches the events, so the last test never touches the real log.
 */
#include "runtime/event_log_sink.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/core/win.h"
#include "platform/files/fs.h"
#include "platform/system/event_log.h"
#include "platform/system/registry.h"
#include "recording_event_sink.h"

namespace stelvik {
namespace {

using testing_support::RecordedEvent;
using testing_support::RecordingEventSink;

// Gives the two severity bits that an event log message ID keeps at its top: 1 for information, 2
// for warning, 3 for error. The 0 is reached only for a value outside the enum.
uint32_t SeverityOf(EventType type) {
  switch (type) {
    case EventType::kInformation:
      return 1;
    case EventType::kWarning:
      return 2;
    case EventType::kError:
      return 3;
  }
  return 0;
}

TEST(EventLogTest, EachKindHasItsOwnEventIdWithTheSeverityOfItsType) {
  std::set<uint32_t> ids;
  for (EventKind kind : kAllEventKinds) {
    const uint32_t id = EventMessageId(kind);
    SCOPED_TRACE(id);
    // Shifting by 30 keeps only the severity bits. For example, an error kind needs an ID of the
    // form 0xC000xxxx.
    EXPECT_EQ(id >> 30, SeverityOf(TypeOf(kind)));
    // The low 16 bits are the code. Insert fails on a repeated code, so two kinds that share a
    // code fail here even if their severities differ.
    EXPECT_TRUE(ids.insert(id & 0xFFFF).second);
  }
}

TEST(EventLogTest, TheExecutableHoldsTheMessageOfEveryKind) {
  // Every executable of the agent carries the table, this test too. The
  // inserted text comes back as it was: the viewer shows what was written.
  const std::string exe = platform::ExecutablePath().value();
  // The percent signs, %1 and %n would be expanded if the text were taken as a format, so getting
  // it back unchanged shows it is inserted literally.
  const std::string text = "Installation failed: 100% \xC3\xBC %1 %n done";
  for (EventKind kind : kAllEventKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto shown = platform::FormatEventText(exe, EventMessageId(kind), text);
    ASSERT_TRUE(shown.has_value()) << shown.error().Text();
    EXPECT_EQ(*shown, text);
  }
  // An ID that the table does not hold must fail and not just echo the text.
  auto missing = platform::FormatEventText(exe, 0x40000001, text);
  EXPECT_FALSE(missing.has_value());
}

TEST(EventLogTest, ASourceIsRegisteredWithItsMessageFileAndRemoved) {
  // The process ID makes the source name unique, so test runs at the same time do not share a
  // registry key.
  const std::string source =
      Format("StelvikTest-%d", static_cast<uint64_t>(GetCurrentProcessId()));
  const std::string key = Format(
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s", source);
  const std::string exe = platform::ExecutablePath().value();
  ASSERT_TRUE(platform::AddEventSource(source, exe).has_value());
  auto file = platform::ReadRegistryString(
      platform::RegistryRoot::kLocalMachine, key, "EventMessageFile");
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_EQ(*file, exe);
  // Written to a registered source: accepted.
  auto written = platform::WriteEvent(source, EventType::kError,
                                      EventMessageId(EventKind::kUpdateFailed),
                                      "Update failed: a test");
  EXPECT_TRUE(written.has_value()) << written.error().Text();

  ASSERT_TRUE(platform::RemoveEventSource(source).has_value());
  auto gone = platform::ReadRegistryString(
      platform::RegistryRoot::kLocalMachine, key, "EventMessageFile");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotFound)) << gone.error().Text();
  // A source that is not there counts as removed.
  EXPECT_TRUE(platform::RemoveEventSource(source).has_value());
}

TEST(EventLogTest, LogEventWritesTheLoggedTextWhateverTheLogLevel) {
  RecordingEventSink sink;
  const Error cause("exit status 5");
  // The kind decides the type, so kUpdateFailed is recorded as kError. %v inserts the Error's
  // text.
  LogEvent(EventKind::kUpdateFailed, "Update failed: %v", cause);
  // The second event must still be recorded below, which shows that events skip the level filter.
  SetLogLevel(4);  // nothing is logged from here on
  LogEvent(EventKind::kServiceStarted, "Service started at version %s",
           "1.2.3.4");
  // Puts the default level back so later tests in the process are not affected.
  SetLogLevel(kInfo);
  EXPECT_EQ(sink.Take(),
            (std::vector<RecordedEvent>{
                {EventKind::kUpdateFailed, EventType::kError,
                 "Update failed: exit status 5"},
                {EventKind::kServiceStarted, EventType::kInformation,
                 "Service started at version 1.2.3.4"},
            }));
}

}  // namespace
}  // namespace stelvik
