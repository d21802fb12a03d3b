// Command dispatch on the channel: one received message in, at most one
// reply out, plus the codes of every message sent either way.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "handoff.h"
#include "json.h"

namespace stelvik {

// Command codes ("cmd"). Received: 0, 5, 6; anything else is ignored.
inline constexpr int64_t kCmdVersion = 0;         // both ways
inline constexpr int64_t kCmdQueryResult = 1;     // sent
inline constexpr int64_t kCmdQuery = 5;           // received
inline constexpr int64_t kCmdPackageList = 6;     // received
inline constexpr int64_t kCmdPackageCheck = 10;   // sent
inline constexpr int64_t kCmdPackageReport = 11;  // sent

// "package_updated_at" of the last accepted package list; 0 before any.
// Written by message tasks, read by the package-check timer.
extern std::atomic<double> PackageLastModified;

// The work that a received command leaves for a worker.
struct MessageTask {
  std::function<void()> run;
  // Package lists run one at a time, in the order they arrived: two
  // installers at once fail each other.
  bool package_run = false;
};

// The reading loop's part of one received payload: checks the envelope
// with AgentPublicKey() (a rejected one is logged at ERROR and yields
// nothing), answers a version query at once, ignores unknown codes
// silently, and returns the work of an osquery query or a package list,
// which may take long, to run beside the loop.
std::optional<MessageTask> acceptMessage(std::string_view recvData, const ReplyChan& replyChan);

// acceptMessage, then its work, all in the calling task.
void handleMessage(std::string_view recvData, const ReplyChan& replyChan);

// Writes `data` in the wire form and offers it on `replyChan`, waiting
// until the writer takes it. Discarded when the connection has ended (or
// `replyChan` is null); a value that cannot be written is reported on
// standard error only.
void sendMessage(json::Object data, const ReplyChan& replyChan);

}  // namespace stelvik
