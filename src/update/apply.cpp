// The updater role: a release is made ready while the service still runs
// (fetched, verified, unpacked into a staging folder and its executable's
// version checked); only then is the service stopped, the release moved
// into place file by file (each move one step), the service executable
// swapped, and the service started again and watched until it shows that
// it is healthy. Every failure after the stop puts the previous release
// back and starts the service again.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/request.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/thread.h"
#include "config/config.h"
#include "platform/files/fs.h"
#include "platform/files/replace.h"
#include "platform/network/http.h"
#include "platform/processes/process.h"
#include "runtime/event_log_sink.h"
#include "runtime/events.h"
#include "runtime/identity.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "tools/download.h"
#include "tools/extract.h"
#include "tools/zip.h"
#include "update/apply.h"
#include "update/check.h"
#include "update/file_swap.h"
#include "update/install_lock.h"
#include "update/marks.h"
#include "update/release_files.h"
#include "update/release_signature.h"
#include "update/service_control.h"
#include "update/versions.h"

namespace stelvik {
namespace {

// The new executable only prints its version.
constexpr std::chrono::seconds kVersionProbeLimit{30};

// Fault injection for the tests that kill the updater at chosen points:
// when STELVIK_UPDATE_PAUSE_AT names this point, the updater logs it and
// waits there (bounded like every wait of the updater) to be killed.
void PausePoint(std::string_view point) {
  const std::optional<std::string> at =
      platform::GetEnv("STELVIK_UPDATE_PAUSE_AT");
  if (!at || *at != point)
    return;
  Log(kInfo, "Pausing at %s", point);
  std::this_thread::sleep_for(kUpdateFinishLimit);
}

// Ends the updater when making the release ready takes longer than its
// limit (a download that trickles, a peer that holds a request open). The
// service still runs then, so ending is safe; once disarmed, before the
// stop, it never fires.
class PrepareWatchdog {
 public:
  explicit PrepareWatchdog(std::chrono::minutes limit) {
    Result<std::jthread> thread = StartThread([this, limit] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, limit, [this] { return disarmed_; }))
        return;
      LogEvent(EventKind::kUpdateFailed,
               "Update failed: the release was not ready within %v; the "
               "service keeps running",
               FormatDuration(limit));
      platform::ExitNow(150);
    });
    if (thread) {
      thread_ = std::move(*thread);
    } else {
      Log(kWarn, "Update runs without its time limit: %v", thread.error());
    }
  }
  ~PrepareWatchdog() { Disarm(); }

  void Disarm() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

// The files of a release unpacked into the staging folder, by their path
// relative to it, each once, the executable last.
struct StagedRelease {
  std::string folder;
  std::vector<std::string> files;
};

Result<StagedRelease> ListStaged(const ZipReader& reader,
                                 const std::string& folder) {
  StagedRelease staged{folder, {}};
  std::set<std::string> seen;
  bool hasBinary = false;
  for (const ZipEntry& entry : reader.entries()) {
    if (entry.is_dir)
      continue;
    ASSIGN_OR_RETURN(std::vector<std::string> parts,
                     EntryPathParts(entry.name));
    std::string relative;
    for (const std::string& part : parts)
      relative = relative.empty() ? part : relative + "\\" + part;
    // Names as Windows resolves them: "Agent.json." is agent.json.
    if (!seen.insert(NormalizeWindowsName(relative)).second)
      continue;
    if (IsBinaryName(relative)) {
      hasBinary = true;
      continue;
    }
    if (IsProtectedName(relative)) {
      Log(kWarn, "Release file %s is not applied: the agent keeps its own",
          relative);
      continue;
    }
    staged.files.push_back(relative);
  }
  if (hasBinary)
    staged.files.push_back(std::string(kBinaryName));
  return staged;
}

// A copy of the staged executable, alone in a new folder. A release
// without one leaves the folder empty, and the probe fails to start.
Status CopyForProbe(const std::string& staged, const std::string& copy) {
  RETURN_IF_ERROR(platform::CreateDirs(DirName(copy)));
  if (!platform::PathExists(staged))
    return {};
  ASSIGN_OR_RETURN(platform::File from,
                   platform::File::OpenForReadingNoLink(staged));
  ASSIGN_OR_RETURN(platform::File to,
                   platform::File::OpenForWriting(copy, /*read_only=*/false));
  RETURN_IF_ERROR(platform::CopyContents(from, to));
  return to.Close();
}

// Whether `target` is, on disk, one of the files a release never replaces
// in `dir`, whatever name reached it: a short (8.3) name of agent.json
// passes every test of its spelling.
Result<bool> IsKeptFile(const std::string& target, const std::string& dir) {
  for (std::string_view name : kKeptNames) {
    ASSIGN_OR_RETURN(const bool same,
                     platform::SameFile(target, JoinPath(dir, name)));
    if (same)
      return true;
  }
  return false;
}

// Moves every staged file over its place in `dir`, each in one step; a file
// that the agent keeps stays, whatever name the release gave it.
Status ApplyStaged(const StagedRelease& staged, const std::string& dir) {
  for (const std::string& relative : staged.files) {
    const std::string target = JoinPath(dir, relative);
    ASSIGN_OR_RETURN(const bool kept, IsKeptFile(target, dir));
    if (kept) {
      Log(kWarn, "Release file %s is not applied: the agent keeps its own",
          relative);
      continue;
    }
    RETURN_IF_ERROR(platform::CreateDirs(DirName(target)));
    RETURN_IF_ERROR(
        platform::MoveReplacing(JoinPath(staged.folder, relative), target));
  }
  return {};
}

// Puts the previous release's executables back from the updater copy,
// which is that release. Logs what it cannot put back.
Status RestorePreviousExecutables(const std::string& dir, bool installed) {
  Result<std::string> self = platform::ExecutablePath();
  if (!self)
    return Fail(self.error());
  Status result;
  if (installed) {
    if (Status s = UpdateDaemon(*self); !s) {
      Log(kError, "Failed to put the previous %s back: %v", kDaemonName,
          s.error());
      result = s;
    }
  }
  // The command-line executable too, through the same one-step swap.
  const std::string binary = JoinPath(dir, kBinaryName);
  if (platform::PathExists(binary)) {
    if (Status s = SwapInCopyOnDisk(*self, binary); !s) {
      Log(kError, "Failed to put the previous %s back: %v", kBinaryName,
          s.error());
      if (result)
        result = s;
    }
  }
  return result;
}

void StartAgain() {
  if (Status s = StartDaemonWithRetries(kServiceStartRetries); !s) {
    Log(kError, "Failed to start daemon after update: %v", s.error());
  } else {
    Log(kInfo, "Daemon started successfully after update");
  }
}

// Stops the new service, puts the previous release's executables back,
// holds the release back for a day, and starts the service again.
void RollBack(const std::string& dir, std::string_view version) {
  if (Status s = StopDaemonAndWait(kServiceStopWait); !s)
    Log(kError, "Failed to stop the new service: %v", s.error());
  (void)RestorePreviousExecutables(dir, /*installed=*/true);
  RecordRollback(version);
  StartAgain();
}

}  // namespace

Status WatchHealth(const std::string& mark,
                   std::string_view version,
                   std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string seen = "no channel opened";
  for (;;) {
    Result<std::string> text = platform::ReadWholeFile(mark);
    // The same rule as the check and the staged executable's test:
    // "1.4.0.0" in the mark is release "1.4.0".
    if (text && VersionOutputMatches(*text, version)) {
      Result<bool> running = IsDaemonRunning();
      if (running && *running)
        return {};
      seen = "its channel opened, but it is not running";
    }
    if (std::chrono::steady_clock::now() >= end) {
      return Fail(
          Format("the service at version %s did not show that it is "
                 "healthy within %v: %s",
                 version, FormatDuration(limit), seen));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

Status DoUpdate() {
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe)
    return Fail(
        Errorf("failed to get current executable path: %w", exe.error()));
  const std::string dir = DirName(*exe);
  // Held to the end, since the staging folder is written from the start.
  // An installation, package upgrade or removal under way is not waited
  // for: the service that started this updater goes on at its version.
  Result<platform::FileLock> lock =
      platform::FileLock::TryAcquire(InstallLockPath(dir));
  if (!lock) {
    return Fail(
        Errorf("another run (an installation, package upgrade or removal) is "
               "changing the install folder: %w",
               lock.error()));
  }
  const std::string staging = JoinPath(dir, kStagingFolderName);
  const std::string probeDir = JoinPath(dir, kProbeFolderName);
  // What a killed run left, and what this one stages, goes.
  (void)platform::RemoveTree(staging);
  (void)platform::RemoveTree(probeDir);
  ScopeExit removeStaging([&staging, &probeDir] {
    (void)platform::RemoveTree(staging);
    (void)platform::RemoveTree(probeDir);
  });
  PausePoint("start");

  // The service runs until the release is ready; one that cannot even be
  // asked about stops the update before anything.
  const bool installed = IsDaemonPresent();
  if (installed) {
    if (Result<bool> running = IsDaemonRunning(); !running) {
      return Fail(
          Errorf("failed to stop daemon: %w",
                 Errorf("failed to query daemon status: %w", running.error())));
    }
  }
  PrepareWatchdog watchdog(kUpdatePrepareLimit);

  // Whether an update is available is not looked at: without one the
  // version and digest are empty and the run fails at the digest at last.
  ConfigCache configs;  // the updater's own, for this one run
  Result<UpdateCheck> release = DoCheckForUpdates(configs);
  if (!release)
    return Fail(Errorf("failed to get current version: %w", release.error()));
  if (auto config = configs.LoadConfig(); !config)
    return Fail(Errorf("failed to load config: %w", config.error()));
  // Refused before anything is fetched: the check logged why.
  if (!release->version.empty() &&
      IsBelowFloor(release->version, kVersion, kReleaseFloor)) {
    return Fail(Format("release %s is below this agent's floor %s",
                       release->version, kReleaseFloor));
  }
  Log(kInfo, "Update available: latest version is %s", release->version);

  StagedRelease staged;
  {
    ASSIGN_OR_RETURN(
        const std::string source,
        LocateArchive(
            configs,
            Format(endpoint::kRelease, "windows", kTag, release->version),
            "failed to updates: %w", "update failed with status code %d: %s"));
    // Pre-signed links carry their credentials in the query string.
    Log(kInfo, "Downloading update from %s", platform::RedactUrl(source));

    // Closed and deleted on every way out, after the ZIP reader.
    TempArchive archive;
    RETURN_IF_ERROR(
        FetchArchive(source, kUpdateArchivePrefix, "update", archive));
    Log(kInfo, "Update downloaded to %s", archive.path());
    PausePoint("download");
    RETURN_IF_ERROR(VerifyArchive(archive.file(), release->hash));

    Log(kInfo, "Hash verified successfully, proceeding with extraction...");
    Log(kInfo, "Opening zip file...");
    // Read through the handle that was hashed: the bytes unpacked are the
    // bytes verified.
    FileZipSource zipSource(archive.file());
    Result<ZipReader> reader = ZipReader::Open(zipSource);
    if (!reader)
      return Fail(Errorf("failed to open zip file: %w", reader.error()));
    Log(kInfo, "Extracting files...");
    if (Status s = platform::CreateDirs(staging); !s)
      return Fail(Errorf("failed to create directory: %w", s.error()));
    RETURN_IF_ERROR(ExtractToFolder(*reader, staging));
    PausePoint("unpack");
    ASSIGN_OR_RETURN(staged, ListStaged(*reader, staging),
                     "failed to extract file");
  }
  Log(kInfo, "Update downloaded and extracted successfully");

  // Before the release runs at all, even for its version: the probe runs
  // as LocalSystem too. Every file that could be loaded or run is the
  // publisher's, or nothing of the release is applied.
  ASSIGN_OR_RETURN(const std::optional<platform::Signer> publisher,
                   ReadPublisher(*exe));
  RETURN_IF_ERROR(CheckReleaseFiles(publisher, staging, staged.files));

  // The probe runs alone in a folder of its own, beside nothing that the
  // release brought: no DLL of the release's is loaded for it. The copy is
  // checked again, since it is the file that runs.
  const std::string probeExe = JoinPath(probeDir, kBinaryName);
  RETURN_IF_ERROR(CopyForProbe(JoinPath(staging, kBinaryName), probeExe),
                  "failed to prepare the version check");
  if (Status s = CheckSignedBy(publisher, probeExe); !s)
    return Fail(Errorf("release signature check failed: %w", s.error()));

  platform::ProcessOptions probe(probeExe, {"-v"});
  probe.output = platform::ChildOutput::kCombined;
  probe.time_limit = kVersionProbeLimit;
  // Beside no service executable, the probe keeps its data and log in the
  // temporary folder, which for LocalSystem every account can write: its
  // temporary folder is its own, which goes with what it holds.
  probe.environment = {{"TMP", probeDir}, {"TEMP", probeDir}};
  probe.working_dir = probeDir;
  Result<std::string> output = platform::RunProcessChecked(probe);
  if (!output) {
    return Fail(Errorf("failed to execute updated binary for version check: %w",
                       output.error()));
  }
  if (!VersionOutputMatches(*output, release->version)) {
    // Nothing of the release has been applied: the staged files go.
    Log(kError,
        "Updated binary version mismatch: expected %s, got %s. Restoring "
        "previous binary.",
        release->version, *output);
    return Fail(
        Format("updated binary version mismatch: expected %s, got %s. "
               "Previous binary restored",
               release->version, *output));
  }
  Log(kInfo, "Updated binary version verified: %s", release->version);

  // From here every wait is bounded on its own.
  watchdog.Disarm();
  if (installed) {
    if (Status s = StopDaemonAndWait(kServiceStopWait); !s)
      return Fail(Errorf("failed to stop daemon: %w", s.error()));
    Log(kInfo, "Daemon stopped successfully");
  }
  PausePoint("stopped");

  Status applied = ApplyStaged(staged, dir);
  PausePoint("swap");
  if (applied && installed && IsDaemonPresent()) {
    applied = UpdateDaemon(JoinPath(dir, kBinaryName));
    if (applied) {
      Log(kInfo, "Daemon updated and started successfully");
      // An agent installed before it had an event source gets one here.
      RefreshEventLogSource(JoinPath(dir, kDaemonName));
    }
  }
  if (!applied) {
    // Files moved in before the failure stay; the executables go back.
    (void)RestorePreviousExecutables(dir, installed);
    if (installed)
      StartAgain();
    return Fail(Errorf("failed to update daemon: %w", applied.error()));
  }
  if (!installed)
    return {};

  // The new service shows it is healthy through a mark that it leaves
  // when its channel opens; the old service's mark goes first.
  const std::string mark = JoinPath(dir, kHealthMarkName);
  (void)platform::RemoveFile(mark);
  PausePoint("start-service");
  Status started = StartDaemonWithRetries(kServiceStartRetries);
  Status healthy = started;
  if (started) {
    Log(kInfo, "Daemon started successfully after update");
    healthy = WatchHealth(mark, release->version, kHealthWatch);
  } else {
    Log(kError, "Failed to start daemon after update: %v", started.error());
  }
  if (!healthy) {
    Log(kError, "Release %s is not healthy, rolling back to %s: %v",
        release->version, kVersion, healthy.error());
    RollBack(dir, release->version);
    LogEvent(EventKind::kUpdateRolledBack, "Release %s was rolled back to %s",
             release->version, kVersion);
    return Fail(Errorf("release %s rolled back: %w", release->version,
                       healthy.error()));
  }
  Log(kInfo, "Service at version %s is healthy", release->version);
  return {};
}

}  // namespace stelvik
