// The command channel: a WebSocket connection to the web service, opened
// again after every failure, for the life of the process, after a wait that
// ReconnectBackoff draws (2 to 8 s at first, longer while attempts fail).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "channel/dispatch.h"
#include "channel/reply_queue.h"

namespace stelvik {

struct AgentContext;

// Runs in the reading loop for each received payload; what it returns runs
// on one of the channel's workers.
using MessageHandler =
    std::function<std::optional<MessageTask>(AgentContext& ctx,
                                             std::string_view payload,
                                             const ReplyChan& replyChan)>;

// Loads the configuration and the service's signing key into `ctx` (a
// failure of either ends the process with code 1), then runs the channel
// with it. Does not return while the channel runs.
void Communicate(AgentContext& ctx);

// The reconnecting loop; its tasks share `ctx`, which must outlive the
// call. Returns only when the configuration cannot be loaded.
Status AutoConnect(AgentContext& ctx, const MessageHandler& handler);

}  // namespace stelvik
