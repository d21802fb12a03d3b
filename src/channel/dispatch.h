// Command dispatch on the channel: one received message in, at most one
// reply out.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "channel/reply_queue.h"

namespace stelvik {

struct AgentContext;

// The work that a received command leaves for a worker.
struct MessageTask {
  std::function<void()> run;
  // Package lists run one at a time, in the order they arrived: two
  // installers at once fail each other.
  bool package_run = false;
};

// The reading loop's part of one received payload: checks the envelope
// with the context's AgentPublicKey (a rejected one is logged at ERROR and
// yields nothing), answers a version query at once, ignores unknown codes
// silently, and returns the work of an osquery query or a package list,
// which may take long, to run beside the loop. The work refers to `ctx`,
// which must outlive it.
std::optional<MessageTask> AcceptMessage(AgentContext& ctx,
                                         std::string_view recvData,
                                         const ReplyChan& replyChan);

// AcceptMessage, then its work, all in the calling task.
void HandleMessage(AgentContext& ctx,
                   std::string_view recvData,
                   const ReplyChan& replyChan);

}  // namespace stelvik
