// Stopping and starting the service "Stelvik" through sc, and the swap of
// the service executable. sc is taken from the Windows system folder, never
// through the search path, which looks in the executable's own folder first.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "platform/files/fs.h"
#include "platform/processes/process.h"
#include "runtime/identity.h"
#include "runtime/log.h"
#include "update/file_swap.h"
#include "update/service_control.h"

namespace stelvik {
namespace {

constexpr std::string_view kServiceName = "Stelvik";
constexpr std::string_view kRunningMarker = "RUNNING";
constexpr std::string_view kStoppedMarker = "STOPPED";

// sc only talks to the service manager; one that hangs is ended.
constexpr std::chrono::seconds kScTimeLimit{30};

Result<std::string> RunSc(std::string_view verb, platform::ChildOutput output) {
  platform::ProcessOptions options(
      platform::SystemTool("sc.exe"),
      {std::string(verb), std::string(kServiceName)});
  options.output = output;
  options.time_limit = kScTimeLimit;
  return platform::RunProcessChecked(options);
}

// `sc query` output, standard output alone.
Result<std::string> QueryService() {
  return RunSc("query", platform::ChildOutput::kStdout);
}

}  // namespace

Status StopDaemon() {
  Result<std::string> status = QueryService();
  if (!status)
    return Fail(Errorf("failed to query daemon status: %w", status.error()));
  if (!ContainsSubstring(*status, kRunningMarker)) {
    Log(kInfo, "Daemon is not running, nothing to stop");
    return {};
  }
  if (auto r = RunSc("stop", platform::ChildOutput::kDiscard); !r)
    return Fail(Errorf("failed to stop daemon: %w", r.error()));
  return {};
}

Status StartDaemon() {
  // A failed query does not stop the attempt: the start tells for itself.
  Result<std::string> status = QueryService();
  if (status && ContainsSubstring(*status, kRunningMarker)) {
    Log(kInfo, "Daemon is already running, nothing to start");
    return {};
  }
  if (auto r = RunSc("start", platform::ChildOutput::kDiscard); !r)
    return Fail(Errorf("failed to start daemon: %w", r.error()));
  return {};
}

Status WaitForDaemonStopped(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Result<std::string> status = QueryService();
    if (status && ContainsSubstring(*status, kStoppedMarker))
      return {};
    if (std::chrono::steady_clock::now() >= end) {
      if (!status)
        return Fail(
            Errorf("failed to query daemon status: %w", status.error()));
      return Fail(
          Format("daemon did not stop within %v", FormatDuration(limit)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

Status StopDaemonAndWait(std::chrono::milliseconds limit) {
  RETURN_IF_ERROR(StopDaemon());
  if (Status s = WaitForDaemonStopped(limit); !s)
    Log(kWarn, "Daemon not yet stopped, going on: %v", s.error());
  return {};
}

Status StartDaemonWithRetries(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Status started = StartDaemon();
    if (started || std::chrono::steady_clock::now() >= end)
      return started;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

Result<bool> IsDaemonRunning() {
  ASSIGN_OR_RETURN(const std::string status, QueryService());
  return ContainsSubstring(status, kRunningMarker);
}

Status UpdateDaemon(const std::string& source) {
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe)
    return Fail(Errorf("failed to get executable path: %w", exe.error()));
  const std::string target = JoinPath(DirName(*exe), kDaemonName);
  RETURN_IF_ERROR(SwapInCopyOnDisk(source, target));
  Log(kInfo, "Copied %s to %s", BaseName(source), kDaemonName);
  return {};
}

}  // namespace stelvik
