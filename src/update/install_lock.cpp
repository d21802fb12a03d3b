/*
 * Finds, takes and tests the lock file that sits beside an install folder. LockInstallFolder tries
 * the platform lock every half second until it wins, gets an error other than busy, or runs out of
 * time; IsInstallFolderLocked tries once and treats only a busy answer as held.
 */
#include "update/install_lock.h"

#include <thread>

#include "base/format.h"
#include "runtime/log.h"

namespace stelvik {
namespace {

constexpr auto kRetryEvery = std::chrono::milliseconds(500);

}  // namespace

std::string InstallLockPath(std::string_view dir) {
  std::string path(dir);
  // Trailing separators are stripped, so "C:\App\" and "C:\App" both give "C:\App.lock" rather
  // than a lock inside the folder.
  while (!path.empty() && (path.back() == '\\' || path.back() == '/'))
    path.pop_back();
  return path + ".lock";
}

Result<platform::FileLock> LockInstallFolder(std::string_view dir,
                                             std::chrono::milliseconds wait) {
  const std::string path = InstallLockPath(dir);
  const auto end = std::chrono::steady_clock::now() + wait;
  bool logged = false;
  for (;;) {
    Result<platform::FileLock> lock = platform::FileLock::TryAcquire(path);
    if (lock || !lock.error().Is(ErrorKind::kBusy))
      return lock;
    if (std::chrono::steady_clock::now() >= end) {
      return Fail(Errorf("another run kept the install folder for %v: %w",
                         FormatDuration(wait), lock.error()));
    }
    if (!logged) {
      Log(kInfo,
          "Waiting for another run (an update, installation or removal) to "
          "finish with %s, at most %v",
          dir, FormatDuration(wait));
      logged = true;
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

bool IsInstallFolderLocked(std::string_view dir) {
  Result<platform::FileLock> lock =
      platform::FileLock::TryAcquire(InstallLockPath(dir));
  // A successful acquire counts as not locked, and so does any failure other than busy.
  return !lock && lock.error().Is(ErrorKind::kBusy);
}

}  // namespace stelvik
