// The agent's events in the Windows Event Log, under the source "Stelvik"
// of the Application log, whose message table is compiled into the
// executable (event_messages.mc).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "runtime/events.h"

namespace stelvik {

inline constexpr std::string_view kEventSource = "Stelvik";

// The message of the table that describes events of `kind`; its low 16
// bits are the event ID that the Event Viewer shows.
uint32_t EventMessageId(EventKind kind);

// Makes the Event Log the process's event sink. A failure to write an
// event is logged once per process at WARN and is otherwise ignored.
void InitEventLog();

// Registers the source with the message table of `executable` (the
// installed service executable). Fails with the system's error.
Status RegisterEventLogSource(std::string_view executable);

// Registers the source with the message table of `executable` again, so
// that an agent installed before it had one, or whose registration was
// lost, gets it on an upgrade. A failure is logged at WARN.
void RefreshEventLogSource(std::string_view executable);

// At the service's start: registers the source with `executable` when no
// registration is there. A failure is logged at WARN.
void RegisterEventLogSourceIfMissing(std::string_view executable);

// Removes the source's registration; a missing one counts as removed.
Status UnregisterEventLogSource();

}  // namespace stelvik
