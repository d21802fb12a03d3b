/*
 * Checks that GuardThreadFaults, set up on a worker thread, passes an access violation on that
 * thread to the given handler, which prints the fault and exits with code 9. Also checks that
 * IsWindowsService reports false for this test process.
 */
#include "platform/system/service_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/processes/process.h"

namespace stelvik {
namespace {

void Die(const std::string& fault) {
  std::fprintf(stderr, "Fatal error: %s\n", fault.c_str());
  std::fflush(stderr);
  platform::ExitNow(9);
}

// Because the pointer is volatile, the compiler must load it and really emit the null write
// instead of folding it away.
int* volatile g_null = nullptr;

TEST(GuardThreadFaultsDeathTest,
     ANullAccessOnTheGuardedThreadEndsInTheHandler) {
  EXPECT_EXIT(
      {
        std::thread worker([] {
          platform::GuardThreadFaults(Die);
          *g_null = 1;
        });
        worker.join();
      },
      testing::ExitedWithCode(9),
      "Fatal error: exception 0xc0000005 at address 0x");
}

TEST(IsWindowsServiceTest, AProcessStartedByHandIsNoService) {
  auto is = platform::IsWindowsService();
  ASSERT_TRUE(is.has_value()) << is.error().Text();
  EXPECT_FALSE(*is);
}

}  // namespace
}  // namespace stelvik
