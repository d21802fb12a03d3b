/*
 * Checks ChildTimeLimit with a five-minute limit. The lookup is asked for
 * STELVIK_CHILD_TIME_LIMIT, and only a plain decimal count of seconds that is above zero and below
 * the limit replaces it.
 */
#include "runtime/child_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace stelvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(ChildLimitTest, TheVariableOnlyShortensTheLimit) {
  struct Case {
    std::optional<std::string> setting;
    milliseconds want;
  };
  const milliseconds limit = minutes(5);
  // For example, "299" gives 299 s, while "300" equals the limit and so leaves five minutes.
  const Case cases[] = {
      {std::nullopt, limit},
      {"", limit},
      {"3", seconds(3)},
      {"299", seconds(299)},
      {"300", limit},  // not shorter
      {"7200", limit},
      {"0", limit},
      {"-3", limit},
      {"+3", limit},
      {" 3", limit},
      {"3s", limit},
      {"1.5", limit},
      {"abc", limit},
      {"99999999999999999999999", limit},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    std::string asked;
    // The lambda answers the lookup with the case's setting and records the name asked for.
    const milliseconds got = ChildTimeLimit(limit, [&](std::string_view name) {
      asked = name;
      return c.setting;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(asked, "STELVIK_CHILD_TIME_LIMIT");
  }
}

}  // namespace
}  // namespace stelvik
