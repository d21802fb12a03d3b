#include "update/check.h"

#include <chrono>
#include <string>
#include <vector>

#include "api/request.h"
#include "base/format.h"
#include "base/path.h"
#include "config/config.h"
#include "json/json.h"
#include "platform/files/fs.h"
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
      DoRequest((*config)->serviceUrl, (*config)->accessKey, "GET",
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
  // "1.4.0" published for a build of 1.4.0.0 is that build: by the same
  // rule the updater verifies and watches it, so an update never repeats.
  if (SameVersion(chosen, kVersion)) {
    LogFormatted(
        kInfo, Format("No updates available: current version is %s", kVersion));
    return UpdateCheck{};
  }
  // No step back below the floor: a release that old brings back what the
  // floor was raised against. The updater refuses it by the same rule.
  if (IsBelowFloor(chosen, kVersion, kReleaseFloor)) {
    LogFormatted(kError,
                 Format("Release %s is below this agent's floor %s and is "
                        "not applied",
                        chosen, kReleaseFloor));
    return UpdateCheck{false, chosen, ""};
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

std::string UpdateCheckOutcome(const Result<UpdateCheck>& check) {
  if (!check)
    return "failed: " + check.error().Text();
  if (check->available)
    return "update available: " + check->version;
  return "no update";
}

}  // namespace stelvik
