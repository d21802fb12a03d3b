// The service role: the handler under the Service Control Manager, or by
// hand in a console, and the service worker that holds the channel.
#pragma once

namespace stelvik {

struct AgentContext;

// Runs the service handler under the manager when it started this process,
// otherwise under the console dispatcher; returns when the handler has
// returned (at once when the service test fails). The worker, which runs
// the channel with `ctx`, may still be running then: the caller ends the
// process without ending `ctx`.
void Daemon(AgentContext& ctx);

}  // namespace stelvik
