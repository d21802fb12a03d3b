// What the agent sends on the command channel: the command codes of every
// message either way, and SendMessage, the one way out to the connection's
// writer. Shared by the dispatch of received commands and the package runs.
#pragma once

#include <cstdint>

#include "channel/reply_queue.h"
#include "json/json.h"

namespace stelvik {

// Command codes ("cmd"). Received: 0, 5, 6; anything else is ignored.
inline constexpr int64_t kCmdVersion = 0;         // both ways
inline constexpr int64_t kCmdQueryResult = 1;     // sent
inline constexpr int64_t kCmdQuery = 5;           // received
inline constexpr int64_t kCmdPackageList = 6;     // received
inline constexpr int64_t kCmdPackageCheck = 10;   // sent
inline constexpr int64_t kCmdPackageReport = 11;  // sent

// Writes `data` in the wire form and offers it on `replyChan`, waiting
// until the writer takes it. Discarded when the connection has ended (or
// `replyChan` is null); a value that cannot be written is reported on
// standard error only.
void SendMessage(json::Object data, const ReplyChan& replyChan);

}  // namespace stelvik
