// How long the agent lets a child that it waits for run. Each limit sits
// with the code that runs the child; the tests shorten them all through one
// variable of the environment, so that a child that never ends meets its
// limit in seconds.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stelvik {

// For the tests alone: a whole number of seconds.
inline constexpr std::string_view kChildTimeLimitVariable =
    "STELVIK_CHILD_TIME_LIMIT";

// `limit`, or the seconds that `get_env` (platform::GetEnv in the agent)
// gives for kChildTimeLimitVariable when that is a whole number from 1 up
// to below `limit`. Anything else leaves `limit`: the variable can only
// shorten it.
std::chrono::milliseconds ChildTimeLimit(
    std::chrono::milliseconds limit,
    const std::function<std::optional<std::string>(std::string_view)>& get_env);

}  // namespace stelvik
