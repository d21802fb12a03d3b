// The Windows Event Log: registering the agent as a source of the
// Application log, and writing its events there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik::platform {

// What the Event Viewer shows as an event's level.
enum class EventType { kInformation, kWarning, kError };

// An event's text is cut to this many UTF-16 units (the system takes at
// most 31,839 per text): a wrapped error can carry a child's whole output.
inline constexpr size_t kMaxEventTextUnits = 16000;

// Registers `source` in the Application log: its key under
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application gets
// EventMessageFile = `messageFile` (REG_EXPAND_SZ, the file whose message
// table the Event Viewer formats the events with) and TypesSupported =
// information, warning and error (7). An existing registration is
// overwritten. Fails with the system's error.
Status AddEventSource(std::string_view source, std::string_view messageFile);

// The message file that `source` is registered with; fails with
// ErrorKind::kNotFound when it is not registered.
Result<std::string> EventSourceMessageFile(std::string_view source);

// Removes the registration of `source`; one that does not exist counts as
// removed. Fails with the system's error otherwise.
Status RemoveEventSource(std::string_view source);

// Writes one event of `source` to the Application log: `messageId` names
// the message of the source's table (its low 16 bits are the event ID that
// the viewer shows) and `text` is its one insertion string, cut to
// kMaxEventTextUnits. Fails with the system's error.
Status WriteEvent(std::string_view source,
                  EventType type,
                  uint32_t messageId,
                  std::string_view text);

// What the Event Viewer shows for message `messageId` of the table in
// `messageFile` with the insertion string `text`. Fails when the file
// cannot be loaded or holds no such message.
Result<std::string> FormatEventText(std::string_view messageFile,
                                    uint32_t messageId,
                                    std::string_view text);

}  // namespace stelvik::platform
