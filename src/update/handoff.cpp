#include "update/handoff.h"

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "platform/files/fs.h"
#include "platform/processes/process.h"
#include "runtime/identity.h"
#include "runtime/log.h"
#include "update/apply.h"
#include "update/check.h"
#include "update/install_lock.h"
#include "update/versions.h"

namespace stelvik {
namespace {

std::unexpected<HandOffFailure> HandOffFailed(unsigned code, Error error) {
  return std::unexpected<HandOffFailure>(
      HandOffFailure{code, std::move(error)});
}

// An installation, package upgrade or removal holds the install folder's
// lock while it runs: an updater started now would refuse at once, and a
// package upgrade watching this service must see it open its channel.
bool InstallFolderBusy() {
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe || !IsInstallFolderLocked(DirName(*exe)))
    return false;
  Log(kInfo,
      "Another run is changing the install folder: not updating now, going "
      "on at version %s",
      kVersion);
  return true;
}

}  // namespace

std::expected<platform::DetachedProcess, HandOffFailure> HandOverToUpdater() {
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe) {
    Log(kError, "Failed to get executable path: %v", exe.error());
    return HandOffFailed(151, exe.error());
  }
  const std::string updater = JoinPath(DirName(*exe), kUpdaterName);
  (void)platform::RemoveFile(updater);
  {
    Result<platform::File> in = platform::File::OpenForReading(*exe);
    if (!in) {
      Log(kError, "Failed to open executable: %v", in.error());
      return HandOffFailed(152, in.error());
    }
    Result<platform::File> out =
        platform::File::OpenForWriting(updater, /*read_only=*/false);
    if (!out) {
      Log(kError, "Failed to create updater file: %v", out.error());
      return HandOffFailed(153, out.error());
    }
    if (Status s = platform::CopyContents(*in, *out); !s) {
      Log(kError, "Failed to copy executable to updater file: %v", s.error());
      return HandOffFailed(154, s.error());
    }
  }  // both closed here; failures to close are ignored

  Result<std::chrono::system_clock::time_point> modified =
      platform::ModTime(updater);
  if (!modified) {
    Log(kError, "Failed to stat updater binary: %v", modified.error());
    return HandOffFailed(155, modified.error());
  }
  if (UpdaterCopyIsStale(std::chrono::system_clock::now() - *modified)) {
    const std::string when = FormatZonedTime(platform::ToLocalTime(*modified));
    Log(kError,
        "Updater binary creation time is not recent (modification time: %v)",
        when);
    return HandOffFailed(156, Error(Format("stale updater copy: %s", when)));
  }
  Log(kInfo, "Updater binary created at %s", updater);

  Result<platform::DetachedProcess> started = platform::StartDetached(updater);
  if (!started) {
    Log(kError, "Failed to start updater: %v", started.error());
    return HandOffFailed(156, started.error());
  }
  Log(kInfo,
      "Updater started successfully in detached mode, exiting current process");
  return std::move(*started);
}

void Update() {
  if (InstallFolderBusy())
    return;
  auto updater = HandOverToUpdater();
  if (!updater)
    platform::ExitNow(updater.error().exitCode);
  // The updater stops this service, which ends this process. An updater
  // that dies or is refused before that must not leave a service that
  // runs but holds no channel.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      kUpdatePrepareLimit + std::chrono::minutes(1));
  if (std::optional<uint32_t> code = updater->WaitFor(limit)) {
    Log(kWarn,
        "Updater ended with exit code %d without stopping the service; going "
        "on at version %s",
        *code, kVersion);
  } else {
    Log(kWarn,
        "Updater has not stopped the service within %v; going on at version "
        "%s",
        FormatDuration(limit), kVersion);
  }
}

void RunDailyUpdateChecks(
    ConfigCache& configs,
    const std::function<void(const Result<UpdateCheck>&)>& checked) {
  std::random_device seed;
  std::mt19937_64 random((uint64_t{seed()} << 32) | seed());
  for (;;) {
    std::this_thread::sleep_for(NextUpdateCheckDelay(random()));
    Result<UpdateCheck> check = CheckForUpdates(configs);
    if (checked)
      checked(check);
    if (!check) {
      Log(kWarn, "Failed to check for updates: %v", check.error());
      continue;
    }
    if (!check->available || InstallFolderBusy())
      continue;
    Log(kInfo, "Update available, updating daemon...");
    // The channel goes on meanwhile; the updater stops this service once
    // the release is ready. A failed hand-off has been logged, and the
    // fresh updater copy holds the next try back for 12 hours.
    (void)HandOverToUpdater();
  }
}

}  // namespace stelvik
