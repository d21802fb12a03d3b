#include "update.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "config.h"
#include "daemon.h"
#include "download.h"
#include "identity.h"
#include "json.h"
#include "log.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/process.h"
#include "service.h"
#include "service_control.h"
#include "versions.h"
#include "zip.h"

namespace stelvik {
namespace {

// How long the updater waits for the stopped service to end.
constexpr std::chrono::seconds kServiceStopWait{30};

// Logs a line already formatted, as the logger's format: a percent sign in
// a version text from the service is read by the formatter once more.
void LogFormatted(int64_t level, const std::string& text) {
  Log(level, LogFormat(text));
}

// Logs the hand-off's failure at ERROR and ends the process at once.
[[noreturn]] void ExitWith(unsigned code,
                           LogFormat format,
                           const Error& error) {
  Log(kError, format, error);
  platform::ExitNow(code);
}

Result<std::chrono::nanoseconds> AgeOf(const std::string& path) {
  ASSIGN_OR_RETURN(const auto modified, platform::ModTime(path));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - modified);
}

// Step 19 of the update: the updater copy holds the release that ran
// before, and goes back over the unpacked executable.
Status RestorePreviousBinary(const std::string& new_exe) {
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe) {
    return Fail(Errorf("failed to get current executable path for restore: %w",
                       exe.error()));
  }
  Result<platform::File> in = platform::File::OpenForReading(*exe);
  if (!in)
    return Fail(Errorf("failed to open current executable for restore: %w",
                       in.error()));
  Result<platform::File> out =
      platform::File::OpenForWriting(new_exe, /*read_only=*/false);
  if (!out)
    return Fail(
        Errorf("failed to open new binary for restore: %w", out.error()));
  if (Status s = platform::CopyContents(*in, *out); !s)
    return Fail(Errorf("failed to restore previous binary: %w", s.error()));
  // The target closes first, then the source.
  (void)out->Close();
  return {};
}

}  // namespace

Result<UpdateCheck> CheckForUpdates(ConfigCache& configs) {
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe)
    return Fail(Errorf("failed to get executable path: %w", exe.error()));
  const std::string updater = JoinPath(DirName(*exe), kUpdaterName);
  if (Result<std::chrono::nanoseconds> age = AgeOf(updater);
      age && UpdaterCopyIsRecent(*age)) {
    Log(kInfo,
        "Updater binary exists and is less than 12 hours old, skipping update "
        "check");
    return UpdateCheck{};
  }
  return DoCheckForUpdates(configs);
}

Result<UpdateCheck> DoCheckForUpdates(ConfigCache& configs) {
  const json::Value body = json::Object{
      {"data", json::Object{{"tag", kTag}, {"platform", Platform()}}}};
  auto config = configs.LoadConfig();
  if (!config)
    return Fail(Errorf("failed to load config: %w", config.error()));
  Result<ServiceResponse> response =
      DoRequest((*config)->ServiceUrl, (*config)->AccessKey, "GET",
                endpoint::kUpdateCheck, &body, 0);
  if (!response)
    return Fail(Errorf("failed to check for updates: %w", response.error()));
  if (response->status != 200) {
    const json::Value* message = json::Find(response->object, "message");
    const json::String* text = message ? message->AsString() : nullptr;
    return Fail(Format("update check failed with status code %d: %s",
                       response->status, text ? text->str() : std::string()));
  }
  const json::Value* versions_value = json::Find(response->object, "versions");
  const json::Object* versions =
      versions_value ? versions_value->AsObject() : nullptr;
  if (versions == nullptr)
    return Fail("invalid response format: missing 'versions' key");
  if (versions->empty()) {
    Log(kInfo, "No updates found");
    return UpdateCheck{};
  }

  // Visited in the order of their keys' bytes.
  std::vector<std::string> keys;
  keys.reserve(versions->size());
  for (const auto& [key, value] : *versions)
    keys.push_back(key.str());
  const std::string chosen = ChooseVersion(keys);
  if (chosen == kVersion) {
    LogFormatted(
        kInfo, Format("No updates available: current version is %s", kVersion));
    return UpdateCheck{};
  }
  LogFormatted(
      kInfo,
      Format("Update available: current version is %s, latest version is %s",
             kVersion, chosen));
  const json::String* hash = versions->find(chosen)->second.AsString();
  if (hash == nullptr) {
    return Fail(
        Format("invalid response format: the digest of version %q is not text",
               chosen));
  }
  return UpdateCheck{true, chosen, hash->str()};
}

void Update() {
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe)
    ExitWith(151, "Failed to get executable path: %v", exe.error());
  const std::string updater = JoinPath(DirName(*exe), kUpdaterName);
  (void)platform::RemoveFile(updater);
  {
    Result<platform::File> in = platform::File::OpenForReading(*exe);
    if (!in)
      ExitWith(152, "Failed to open executable: %v", in.error());
    Result<platform::File> out =
        platform::File::OpenForWriting(updater, /*read_only=*/false);
    if (!out)
      ExitWith(153, "Failed to create updater file: %v", out.error());
    if (Status s = platform::CopyContents(*in, *out); !s)
      ExitWith(154, "Failed to copy executable to updater file: %v", s.error());
  }  // both closed here; failures to close are ignored

  Result<std::chrono::system_clock::time_point> modified =
      platform::ModTime(updater);
  if (!modified)
    ExitWith(155, "Failed to stat updater binary: %v", modified.error());
  if (UpdaterCopyIsStale(std::chrono::system_clock::now() - *modified)) {
    Log(kError,
        "Updater binary creation time is not recent (modification time: %v)",
        FormatZonedTime(platform::ToLocalTime(*modified)));
    platform::ExitNow(156);
  }
  Log(kInfo, "Updater binary created at %s", updater);

  Result<platform::DetachedProcess> started = platform::StartDetached(updater);
  if (!started)
    ExitWith(156, "Failed to start updater: %v", started.error());
  Log(kInfo,
      "Updater started successfully in detached mode, exiting current process");

  // The service's control loop keeps answering on its own thread; the
  // updater stops the service, which ends this process.
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(24));
}

Status DoUpdate() {
  // Set once the service has been stopped: from then on it is started
  // again on every way out, after everything else has been closed.
  bool restart_service = false;
  ScopeExit start_again([&restart_service] {
    if (!restart_service)
      return;
    if (Status s = StartDaemon(); !s) {
      Log(kError, "Failed to start daemon after update: %v", s.error());
    } else {
      Log(kInfo, "Daemon started successfully after update");
    }
  });

  if (IsDaemonPresent()) {
    if (Status s = StopDaemon(); !s)
      return Fail(Errorf("failed to stop daemon: %w", s.error()));
    Log(kInfo, "Daemon stopped successfully");
    restart_service = true;
    // sc stop only asks: the service may still be stopping. Windows refuses
    // to start a service that is stopping (ERROR_SERVICE_ALREADY_RUNNING),
    // so a quick failure below would leave it down, and its executable is
    // still in use; the update waits, within a bound, for it to stop.
    if (Status s = WaitForDaemonStopped(kServiceStopWait); !s)
      Log(kWarn, "Daemon not yet stopped, going on: %v", s.error());
  }

  // Whether an update is available is not looked at: without one the
  // version and digest are empty and the run fails at the digest at last.
  ConfigCache configs;  // the updater's own, for this one run
  Result<UpdateCheck> release = DoCheckForUpdates(configs);
  if (!release)
    return Fail(Errorf("failed to get current version: %w", release.error()));
  if (auto config = configs.LoadConfig(); !config)
    return Fail(Errorf("failed to load config: %w", config.error()));
  Log(kInfo, "Update available: latest version is %s", release->version);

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
  RETURN_IF_ERROR(VerifyArchive(archive.file(), release->hash));

  Log(kInfo, "Hash verified successfully, proceeding with extraction...");
  Log(kInfo, "Opening zip file...");
  {
    // Read through the handle that was hashed: the bytes unpacked are the
    // bytes verified.
    FileZipSource zip_source(archive.file());
    Result<ZipReader> reader = ZipReader::Open(zip_source);
    if (!reader)
      return Fail(Errorf("failed to open zip file: %w", reader.error()));
    Log(kInfo, "Extracting files...");
    RETURN_IF_ERROR(ExtractToFolder(*reader, "."));
  }
  Log(kInfo, "Update downloaded and extracted successfully");

  Result<std::string> exe = platform::ExecutablePath();
  if (!exe)
    return Fail(
        Errorf("failed to get current executable path: %w", exe.error()));
  const std::string new_exe = JoinPath(DirName(*exe), kBinaryName);

  platform::ProcessOptions probe(new_exe, {"-v"});
  probe.output = platform::ChildOutput::kCombined;
  Result<std::string> output = platform::RunProcessChecked(probe);
  if (!output) {
    return Fail(Errorf("failed to execute updated binary for version check: %w",
                       output.error()));
  }

  if (VersionOutputMatches(*output, release->version)) {
    Log(kInfo, "Updated binary version verified: %s", release->version);
    if (IsDaemonPresent()) {
      if (Status s = UpdateDaemon(); !s)
        return Fail(Errorf("failed to update daemon: %w", s.error()));
      Log(kInfo, "Daemon updated and started successfully");
    }
    return {};
  }

  Log(kError,
      "Updated binary version mismatch: expected %s, got %s. Restoring "
      "previous binary.",
      release->version, *output);
  RETURN_IF_ERROR(RestorePreviousBinary(new_exe));
  return Fail(
      Format("updated binary version mismatch: expected %s, got %s. Previous "
             "binary restored",
             release->version, *output));
}

}  // namespace stelvik
