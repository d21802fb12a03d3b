/*
 * Tests the reconnect wait. ReconnectWindowAfter gives a window for a failure count, at least min
 * and below max. ReconnectBackoff draws each delay from the window for the number of NextDelay
 * calls since construction or the last Reset, mapping a uint64_t from its source onto whole
 * milliseconds. Constant fixes the draw so a window's ends can be pinned. Seeded gives a
 * repeatable spread for the statistical checks.
 */
#include "channel/reconnect_delay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace stelvik {
namespace {

using std::chrono::milliseconds;

constexpr uint64_t kLowest = 0;
constexpr uint64_t kHighest = std::numeric_limits<uint64_t>::max();

std::function<uint64_t()> Constant(uint64_t value) {
  return [value] { return value; };
}

std::function<uint64_t()> Seeded(uint64_t seed) {
  return [random = std::mt19937_64(seed)]() mutable { return random(); };
}

// Zero or fewer failures give 2 to 8 s, and each further failure doubles both ends up to caps of
// 25 s for min and 50 s for max. So 3 failures give 16 s and 64 s capped to 50 s, and 4 give 32 s
// capped to 25 s.
TEST(ReconnectDelayTest, WindowsDoubleUpToTheCap) {
  struct Case {
    int failures;
    int64_t min_ms;
    int64_t max_ms;
  };
  const Case cases[] = {
      {-1, 2000, 8000},
      {0, 2000, 8000},
      {1, 4000, 16000},
      {2, 8000, 32000},
      {3, 16000, 50000},
      {4, 25000, 50000},
      {5, 25000, 50000},
      {1000, 25000, 50000},
      {std::numeric_limits<int>::max(), 25000, 50000},
  };
  for (const Case& c : cases) {
    const ReconnectWindow w = ReconnectWindowAfter(c.failures);
    EXPECT_EQ(w.min.count(), c.min_ms) << c.failures;
    EXPECT_EQ(w.max.count(), c.max_ms) << c.failures;
  }
}

// The lowest draw gives each window's lower end, the highest stays just
// below its upper end, attempt after attempt.
TEST(ReconnectDelayTest, DrawsStayWithinEachWindow) {
  struct Case {
    uint64_t draw;
    bool lower_end;
  };
  for (const Case c : {Case{kLowest, true}, Case{kHighest, false}}) {
    ReconnectBackoff backoff(Constant(c.draw));
    // The k-th NextDelay call since construction must come from ReconnectWindowAfter(k).
    for (int failures = 0; failures < 8; ++failures) {
      const ReconnectWindow w = ReconnectWindowAfter(failures);
      const milliseconds d = backoff.NextDelay();
      if (c.lower_end) {
        EXPECT_EQ(d, w.min) << failures;
      } else {
        EXPECT_EQ(d, w.max - milliseconds(1)) << failures;
      }
    }
  }
}

// Over many first waits from a fixed seed: all inside 2 to 8 s, their mean
// about 5 s, and every second of the window about equally used.
TEST(ReconnectDelayTest, FirstWaitsSpreadAroundFiveSeconds) {
  // Reset before each draw keeps every delay in the first window, whose 6,000 millisecond values
  // spread over seconds 2 to 7. With 60,000 draws each second expects 10,000 hits, allowing 1,000
  // either way.
  constexpr int kDraws = 60000;
  ReconnectBackoff backoff(Seeded(20261217));
  std::vector<int> per_second(8, 0);
  std::set<int64_t> distinct;
  double sum_ms = 0;
  for (int i = 0; i < kDraws; ++i) {
    backoff.Reset();
    const milliseconds d = backoff.NextDelay();
    ASSERT_GE(d, milliseconds(2000));
    ASSERT_LT(d, milliseconds(8000));
    sum_ms += static_cast<double>(d.count());
    ++per_second[d.count() / 1000];
    distinct.insert(d.count());
  }
  EXPECT_NEAR(sum_ms / kDraws, 5000, 50);
  EXPECT_GT(distinct.size(), 5000u);  // of the 6,000 possible
  for (int s = 2; s < 8; ++s) {
    EXPECT_NEAR(per_second[s], kDraws / 6, kDraws / 60) << "second " << s;
  }
}

// While attempts keep failing, each wait comes from the next window and
// the waits keep spreading once they reach the cap.
TEST(ReconnectDelayTest, FailuresBackOffToTheCapWithSpread) {
  // Each of 2,000 seeded sources runs 12 attempts. Every attempt needs more than 1,000 distinct
  // delays and a mean within a twentieth of the width from the window's middle. For example, 25 to
  // 50 s needs 37.5 s, give or take 1.25 s.
  constexpr int kAgents = 2000;
  constexpr int kAttempts = 12;
  std::vector<std::set<int64_t>> seen(kAttempts);
  std::vector<double> sum_ms(kAttempts, 0);
  for (int agent = 0; agent < kAgents; ++agent) {
    ReconnectBackoff backoff(Seeded(agent));
    for (int n = 0; n < kAttempts; ++n) {
      const ReconnectWindow w = ReconnectWindowAfter(n);
      const milliseconds d = backoff.NextDelay();
      ASSERT_GE(d, w.min) << "attempt " << n;
      ASSERT_LT(d, w.max) << "attempt " << n;
      ASSERT_LE(d, milliseconds(50000));
      seen[n].insert(d.count());
      sum_ms[n] += static_cast<double>(d.count());
    }
  }
  for (int n = 0; n < kAttempts; ++n) {
    const ReconnectWindow w = ReconnectWindowAfter(n);
    EXPECT_GT(seen[n].size(), kAgents / 2u) << "attempt " << n;
    EXPECT_NEAR(sum_ms[n] / kAgents, (w.min + w.max).count() / 2.0,
                (w.max - w.min).count() / 20.0)
        << "attempt " << n;
  }
}

// Without Reset, 3 earlier calls lead to window 3; after Reset the next delay comes from window 0
// whatever came before.
TEST(ReconnectDelayTest, ResetStartsFromTheFirstWindowAgain) {
  struct Case {
    int failures_before;
    bool reset;
    int window_after;
  };
  const Case cases[] = {
      {0, true, 0},  {1, true, 0},  {3, true, 0},  {9, true, 0},
      {1, false, 1}, {3, false, 3}, {9, false, 9},
  };
  for (const Case& c : cases) {
    ReconnectBackoff backoff(Constant(kLowest));
    for (int i = 0; i < c.failures_before; ++i)
      (void)backoff.NextDelay();
    if (c.reset)
      backoff.Reset();
    EXPECT_EQ(backoff.NextDelay(), ReconnectWindowAfter(c.window_after).min)
        << c.failures_before << (c.reset ? " with reset" : " without");
  }
}

}  // namespace
}  // namespace stelvik
