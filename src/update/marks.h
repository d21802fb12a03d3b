// The files that the service and its updater leave each other beside the
// executables: the health mark of a started service and the record of a
// rolled-back release.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik {

// The version of the service that last opened its channel ("healthy.txt").
inline constexpr std::string_view kHealthMarkName = "healthy.txt";

// The release last rolled back, and when ("rollback.txt").
inline constexpr std::string_view kRollbackRecordName = "rollback.txt";

// The release unpacked before it is applied ("update-staging"); removed
// at the start and end of every update.
inline constexpr std::string_view kStagingFolderName = "update-staging";

// The folder in which the staged executable, copied there alone, runs for
// its version ("update-probe"); removed like the staging folder.
inline constexpr std::string_view kProbeFolderName = "update-probe";

// `name` in the folder of the running executable.
Result<std::string> BesideExecutable(std::string_view name);

// Leaves the mark that tells the updater this service is healthy: written
// once per process, when the channel opens for the first time.
void MarkServiceHealthy();

// Records that `version` was rolled back now, so that it is held back for
// a day; a failure is logged, not returned.
void RecordRollback(std::string_view version);

// True when `version` was rolled back on this machine less than a day ago.
bool IsRolledBackRecently(std::string_view version);

}  // namespace stelvik
