// `Stelvik.exe -status [-json]`: whether this machine's agent is healthy,
// for a technician or a monitoring script, without administrator rights.
// It reads the service manager, the installed executable's version
// information and the files the service and its updater leave beside it
// (status.json, rollback.txt); never the sealed configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "json/json.h"
#include "runtime/status_file.h"

namespace stelvik {

// Exit codes of -status.
inline constexpr int kStatusHealthy = 0;
inline constexpr int kStatusNotHealthy = 3;

// A channel that opened this recently counts as healthy while it is
// closed: a reconnect after the web service dropped it is normal.
inline constexpr int64_t kRecentChannelSeconds = 10 * 60;

// What -status found, gathered by StatusJson and RunStatusCommand.
struct StatusInputs {
  int64_t now = 0;  // seconds since 1970
  std::string installFolder;
  std::string managerError;  // the service manager could not be asked
  bool serviceInstalled = false;
  uint32_t serviceState = 0;  // SERVICE_STOPPED 1 ... SERVICE_PAUSED 7
  uint32_t serviceProcessId = 0;
  std::string installedVersion;  // of the service executable; empty: unknown
  std::optional<ServiceStatus> file;
  std::string fileError;        // why there is no `file`
  std::string heldBackRelease;  // a rolled-back release held back now
  int64_t rolledBackAt = 0;
  int64_t heldBackUntil = 0;
};

struct Health {
  bool healthy = false;
  std::string problem;  // why not, in a few words; empty when healthy
};

// Healthy: the service runs and its status file, written by that very
// process, shows its channel open now or opened within
// kRecentChannelSeconds.
Health DecideHealth(const StatusInputs& in);

// The JSON object of -status -json: flat members, times as
// "2026-12-17T17:20:05Z" or null for never.
json::Value StatusObject(const StatusInputs& in, const Health& health);

// The same for people, one fact a line.
std::string RenderStatus(const StatusInputs& in, const Health& health);

// The name of a service state ("running", "stopped", ...).
std::string ServiceStateName(uint32_t state);

// Gathers this machine's status now.
StatusInputs GatherStatus();

// The JSON object text that -status -json prints (one line, no line end).
Result<std::string> StatusJson();

// Prints the status (as JSON with `json`) to standard output and returns
// the exit code: kStatusHealthy or kStatusNotHealthy.
int RunStatusCommand(bool json);

}  // namespace stelvik
