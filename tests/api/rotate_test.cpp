#include "api/rotate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "runtime/log.h"
#include "test_files.h"

namespace stelvik {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing_support::ReadBytes;
using testing_support::TempFolderEnvironment;

[[maybe_unused]] testing::Environment* const kTempFolder =
    testing::AddGlobalTestEnvironment(
        new TempFolderEnvironment("stelvik-rotate-test-"));

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    ++n;
  return n;
}

// With no configuration every renewal fails at once with the start-up
// line, which shows when a renewal was made, without a web service.
TEST(RenewAccessKeyIfDueTest, RenewsADayAfterStartAndAnHourAfterAFailure) {
  ASSERT_TRUE(InitLog().has_value());
  const auto log = [] {
    return ReadBytes(TempFolderEnvironment::root() / "Halvane-Stelvik" / "log" /
                     "log.txt");
  };
  const std::string line =
      "[ERROR] Failed to rotate access key: failed to load config: ";
  const std::chrono::steady_clock::time_point start{hours(5000)};
  struct Step {
    std::chrono::steady_clock::duration at;
    size_t renewals;  // so far
  };
  const Step steps[] = {
      {{}, 0},                       // the schedule starts
      {hours(23) + minutes(59), 0},  //
      {hours(24), 1},                // a day of uptime
      {hours(24) + minutes(59), 1},  // the retry waits an hour
      {hours(25), 2},                //
  };
  ConfigCache configs;
  RenewalSchedule schedule;
  for (const Step& s : steps) {
    RenewAccessKeyIfDue(configs, schedule, start + s.at);
    EXPECT_EQ(Count(log(), line), s.renewals) << log();
  }
}

}  // namespace
}  // namespace stelvik
