#include "update/update.h"

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/request.h"
#include "base/format.h"
#include "base/path.h"
#include "config/config.h"
#include "json/json.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "runtime/identity.h"
#include "runtime/log.h"
#include "update/marks.h"
#include "update/versions.h"

namespace stelvik {
namespace {

// Logs a line already formatted, as the logger's format: a percent sign in
// a version text from the service is read by the formatter once more.
void LogFormatted(int64_t level, const std::string& text) {
  Log(level, LogFormat(text));
}

Result<std::chrono::nanoseconds> AgeOf(const std::string& path) {
  ASSIGN_OR_RETURN(const auto modified, platform::ModTime(path));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - modified);
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unexpected<HandOffFailure> HandOffFailed(unsigned code, Error error) {
  return std::unexpected<HandOffFailure>(
      HandOffFailure{code, std::move(error)});
}

}  // namespace

Result<std::string> BesideExecutable(std::string_view name) {
  ASSIGN_OR_RETURN(const std::string exe, platform::ExecutablePath());
  return JoinPath(DirName(exe), name);
}

bool IsRolledBackRecently(std::string_view version) {
  Result<std::string> path = BesideExecutable(kRollbackRecordName);
  if (!path)
    return false;
  Result<std::string> text = platform::ReadWholeFile(*path);
  if (!text)
    return false;
  const std::optional<RollbackRecord> record = ParseRollbackRecord(*text);
  return record && IsHeldBack(*record, version, NowSeconds());
}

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
  if (IsRolledBackRecently(chosen)) {
    Log(kWarn,
        "Release %s was rolled back on this machine less than %v ago, not "
        "applying it again yet",
        chosen, FormatDuration(kRolledBackHold));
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

void RunDailyUpdateChecks(ConfigCache& configs) {
  std::random_device seed;
  std::mt19937_64 random((uint64_t{seed()} << 32) | seed());
  for (;;) {
    std::this_thread::sleep_for(NextUpdateCheckDelay(random()));
    Result<UpdateCheck> check = CheckForUpdates(configs);
    if (!check) {
      Log(kWarn, "Failed to check for updates: %v", check.error());
      continue;
    }
    if (!check->available)
      continue;
    Log(kInfo, "Update available, updating daemon...");
    // The channel goes on meanwhile; the updater stops this service once
    // the release is ready. A failed hand-off has been logged, and the
    // fresh updater copy holds the next try back for 12 hours.
    (void)HandOverToUpdater();
  }
}

void MarkServiceHealthy() {
  static std::once_flag marked;
  std::call_once(marked, [] {
    Result<std::string> path = BesideExecutable(kHealthMarkName);
    if (!path)
      return;
    if (Status s = platform::WriteFileReplacing(*path, std::string(kVersion));
        !s) {
      Log(kWarn, "Failed to leave the health mark: %v", s.error());
    }
  });
}

}  // namespace stelvik
