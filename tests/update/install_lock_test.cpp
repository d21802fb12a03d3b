/*
 * Tests the install-folder lock. It checks where the lock file lives, and that a second take waits
 * out its timeout and then fails as busy. It also checks that a waiter gets the lock once the
 * holder releases it, and that a folder at the lock path is refused as something other than busy.
 * Each test uses its own folder under a temporary root from a global test environment.
 */
#include "update/install_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_files.h"

namespace stelvik {
namespace {

using std::chrono::milliseconds;
using testing_support::TempFolderEnvironment;
using Clock = std::chrono::steady_clock;

// Registered during static initialisation, so the temporary root exists before any test runs;
// googletest takes ownership of the environment.
[[maybe_unused]] testing::Environment* const kTempFolder =
    testing::AddGlobalTestEnvironment(
        new TempFolderEnvironment("stelvik-install-lock-test-"));

std::string Dir(std::string_view name) {
  const std::u8string root = TempFolderEnvironment::root().u8string();
  // The u8string's bytes are copied unchanged into a std::string and joined to the name with a
  // backslash.
  return std::string(root.begin(), root.end()) + "\\" + std::string(name);
}

TEST(InstallLockTest, LivesBesideTheFolder) {
  const struct {
    std::string_view dir;
    std::string_view lock;
  } cases[] = {
      {"C:\\Program Files\\Halvane", "C:\\Program Files\\Halvane.lock"},
      {"C:\\Program Files\\Halvane\\", "C:\\Program Files\\Halvane.lock"},
      {"Z:/tmp/agent/", "Z:/tmp/agent.lock"},
  };
  // The lock path is the folder path with any trailing separator dropped and .lock appended, so
  // the lock sits beside the folder, not inside it.
  for (const auto& c : cases)
    EXPECT_EQ(InstallLockPath(c.dir), c.lock) << c.dir;
}

// One holder at a time, whichever process: a second open of the file fails
// in this process too, as it does in another.
TEST(InstallLockTest, AHeldLockIsWaitedForThenRefusedWithTheBusyKind) {
  const std::string dir = Dir("held");
  Result<platform::FileLock> held = LockInstallFolder(dir, milliseconds(0));
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_TRUE(IsInstallFolderLocked(dir));

  const auto start = Clock::now();
  Result<platform::FileLock> second =
      LockInstallFolder(dir, milliseconds(1200));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorKind::kBusy)) << second.error().Text();
  // The refusal may come only after the full 1200 ms wait.
  EXPECT_GE(Clock::now() - start, milliseconds(1200));

  held->Release();
  EXPECT_FALSE(IsInstallFolderLocked(dir));
  Result<platform::FileLock> again = LockInstallFolder(dir, milliseconds(0));
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(InstallLockTest, AWaiterTakesTheLockWhenItsHolderLetsGo) {
  const std::string dir = Dir("waited");
  Result<platform::FileLock> held = LockInstallFolder(dir, milliseconds(0));
  ASSERT_TRUE(held) << held.error().Text();
  // Releases the first lock from another thread after 700 ms; the jthread joins when the test body
  // ends.
  std::jthread holder([&held] {
    std::this_thread::sleep_for(milliseconds(700));
    held->Release();
  });
  const auto start = Clock::now();
  Result<platform::FileLock> waited =
      LockInstallFolder(dir, std::chrono::seconds(30));
  ASSERT_TRUE(waited) << waited.error().Text();
  // At least 500 ms shows the waiter really blocked, with a margin below 700. Under 10 s shows it
  // did not run out its 30 s timeout.
  EXPECT_GE(Clock::now() - start, milliseconds(500));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(InstallLockTest, AFolderInItsPlaceIsRefused) {
  const std::string dir = Dir("folder");
  std::filesystem::create_directories(InstallLockPath(dir));
  Result<platform::FileLock> lock = LockInstallFolder(dir, milliseconds(0));
  ASSERT_FALSE(lock);
  // A folder in the lock's place must be told apart from a lock that someone holds.
  EXPECT_FALSE(lock.error().Is(ErrorKind::kBusy)) << lock.error().Text();
}

}  // namespace
}  // namespace stelvik
