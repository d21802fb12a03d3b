#include "api/renewal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace stelvik {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Clock = RenewalSchedule::Clock;

TEST(RenewalScheduleTest, RenewsOnceADayOfUptimeAndAnHourAfterAFailure) {
  const Clock::time_point start{hours(1000)};
  RenewalSchedule schedule;
  // The first call stands for the start-up renewal.
  EXPECT_FALSE(schedule.Due(start));
  EXPECT_FALSE(schedule.Due(start + hours(23) + minutes(59)));
  EXPECT_TRUE(schedule.Due(start + hours(24)));
  EXPECT_TRUE(schedule.Due(start + hours(30)));  // stays due until tried

  schedule.Tried(start + hours(30), /*ok=*/false);
  EXPECT_FALSE(schedule.Due(start + hours(30) + minutes(59)));
  EXPECT_TRUE(schedule.Due(start + hours(31)));

  schedule.Tried(start + hours(31), /*ok=*/true);
  EXPECT_FALSE(schedule.Due(start + hours(31) + hours(23)));
  EXPECT_TRUE(schedule.Due(start + hours(31) + hours(24)));
}

TEST(RenewalScheduleTest, ALongRunNeverLetsTheKeyExpire) {
  // Reconnect cycles at irregular times over 200 days, some renewals
  // failing: the gap between two successful renewals stays near a day, far
  // below the key's 60-day lifetime.
  RenewalSchedule schedule;
  Clock::time_point now{};
  Clock::time_point last = now;
  Clock::duration longest{};
  for (int cycle = 0; now < Clock::time_point{hours(24 * 200)}; ++cycle) {
    if (schedule.Due(now)) {
      const bool ok = cycle % 7 != 0;  // now and then a failure
      schedule.Tried(now, ok);
      if (ok) {
        longest = std::max(longest, now - last);
        last = now;
      }
    }
    now += minutes(5 + cycle % 300);
  }
  EXPECT_GT(longest, hours(24) - minutes(1));
  EXPECT_LT(longest, hours(48));
}

}  // namespace
}  // namespace stelvik
