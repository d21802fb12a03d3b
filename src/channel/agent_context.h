// What the command channel's tasks share: one object, made at start-up for
// the role that runs the channel and handed by reference to the channel
// loop, the message dispatch and the package runs (the query runner gets
// its tool manager). It outlives every task that uses it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "channel/envelope.h"
#include "config/config.h"
#include "tools/embed.h"

namespace stelvik {

struct AgentContext {
  // The configuration record: loaded once, then replaced whole when the
  // access key is renewed.
  ConfigCache config;

  // The service's key that every received message is checked with; set by
  // Communicate before the first connection.
  SigningKey agentPublicKey;

  // "package_updated_at" of the last accepted package list; 0 before any.
  // Written by message tasks, read by the package-check timer.
  std::atomic<double> packageLastModified{0};

  // True while a package run is active; the package-check timer skips its
  // cycle then.
  std::atomic<bool> packageProcessing{false};

  // Held for the whole of a package run: two installers at once fail each
  // other, and two runs would interleave the checks of the same packages.
  std::mutex packageRun;

  // Called each time the channel has opened; the service leaves its
  // health mark through it. Set before the channel starts.
  std::function<void()> channelOpened;

  // Called each time the channel failed to open or closed, with why; the
  // service keeps it in its status file. Set before the channel starts.
  std::function<void(const Error&)> channelFailed;

  // The tools written out from the executable (osqueryi.exe).
  EmbeddedBinaryManager binMgr;
};

}  // namespace stelvik
