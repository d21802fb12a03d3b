/*
 * Reads and writes the small files that the service and its updater leave each other beside the
 * running executable. Each path comes from BesideExecutable, and when the executable's path cannot
 * be found, each function does nothing or answers false. The health mark holds this build's
 * version text, and the rollback record holds a version and a time in whole Unix seconds.
 */
#include "update/marks.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/path.h"
#include "platform/files/fs.h"
#include "platform/files/replace.h"
#include "runtime/identity.h"
#include "runtime/log.h"
#include "update/versions.h"

namespace stelvik {
namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  // A record that is missing, cannot be read or does not parse holds no release back.
  return record && IsHeldBack(*record, version, NowSeconds());
}

void MarkServiceHealthy() {
  // After the first call in a process, later channel openings never write again, even when that
  // first write failed.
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

void RecordRollback(std::string_view version) {
  Result<std::string> path = BesideExecutable(kRollbackRecordName);
  if (!path)
    return;
  if (Status s = platform::WriteFileReplacing(
          *path, FormatRollbackRecord({std::string(version), NowSeconds()}));
      !s) {
    Log(kError, "Failed to record the rollback of %s: %v", version, s.error());
  }
}

}  // namespace stelvik
