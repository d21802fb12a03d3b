// The one lock that installation, package upgrade, removal and the updater
// each hold while they change the install folder, so that only one of them
// changes it at a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files/lock.h"

namespace stelvik {

// The lock of the install folder `dir`: the file "<dir>.lock" beside it.
// It lives outside the folder so that removal can hold it while the folder
// goes, and a fresh installation before the folder exists. Beside
// %ProgramFiles%\Halvane it is in Program Files, where only SYSTEM and
// Administrators create files, and it is made for them alone: an ordinary
// user can neither create it first nor open it, so cannot hold it.
std::string InstallLockPath(std::string_view dir);

// Takes the lock of `dir`, waiting for another holder for at most `wait`
// (logged once when it has to wait). Fails with ErrorKind::kBusy when the
// holder kept it all that time, or with the system's error.
Result<platform::FileLock> LockInstallFolder(std::string_view dir,
                                             std::chrono::milliseconds wait);

// True when another process holds the lock of `dir` at this moment.
bool IsInstallFolderLocked(std::string_view dir);

}  // namespace stelvik
