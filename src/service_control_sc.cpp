// Stopping and starting the service "Stelvik" through sc, and the swap of
// the service executable. sc is taken from the Windows system folder, never
// through the search path, which looks in the executable's own folder first.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "identity.h"
#include "log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "service_control.h"

namespace stelvik {
namespace {

constexpr std::string_view kServiceName = "Stelvik";
constexpr std::string_view kRunningMarker = "RUNNING";
constexpr std::string_view kStoppedMarker = "STOPPED";

Result<std::string> RunSc(std::string_view verb, platform::ChildOutput output) {
  platform::ProcessOptions options(
      platform::SystemTool("sc.exe"),
      {std::string(verb), std::string(kServiceName)});
  options.output = output;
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

Status UpdateDaemon() {
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe)
    return Fail(Errorf("failed to get executable path: %w", exe.error()));
  const std::string folder = DirName(*exe);
  const std::string source = JoinPath(folder, kBinaryName);
  const std::string target = JoinPath(folder, kDaemonName);

  if (platform::StatPath(target)) {
    if (platform::RemoveFile(target)) {
      Log(kInfo, "Removed existing %s", kDaemonName);
    } else {
      // A running executable cannot be deleted, but it can be moved.
      const std::string backup = target + ".old";
      (void)platform::RemoveFile(backup);
      if (Status s = platform::RenameFile(target, backup); !s) {
        return Fail(Errorf("failed to remove or rename existing %s: %w",
                           kDaemonName, s.error()));
      }
      Log(kInfo, "Renamed existing %s to %s", kDaemonName, backup);
    }
  }

  Result<platform::File> in = platform::File::OpenForReading(source);
  if (!in)
    return Fail(Errorf("failed to open %s: %w", kBinaryName, in.error()));
  Result<platform::File> out =
      platform::File::OpenForWriting(target, /*read_only=*/false);
  if (!out)
    return Fail(Errorf("failed to create %s: %w", kDaemonName, out.error()));
  if (Status s = platform::CopyContents(*in, *out); !s) {
    return Fail(Errorf("failed to copy %s to %s: %w", kBinaryName, kDaemonName,
                       s.error()));
  }
  Log(kInfo, "Copied %s to %s", kBinaryName, kDaemonName);
  // The target is closed before the source; failures to close are ignored.
  (void)out->Close();
  (void)in->Close();
  return {};
}

}  // namespace stelvik
