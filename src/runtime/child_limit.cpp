#include "runtime/child_limit.h"

#include <charconv>
#include <cstdint>

namespace stelvik {

std::chrono::milliseconds ChildTimeLimit(
    std::chrono::milliseconds limit,
    const std::function<std::optional<std::string>(std::string_view)>&
        get_env) {
  const std::optional<std::string> setting = get_env(kChildTimeLimitVariable);
  if (!setting || setting->empty())
    return limit;
  uint64_t seconds = 0;
  const char* end = setting->data() + setting->size();
  const auto [ptr, ec] = std::from_chars(setting->data(), end, seconds);
  if (ec != std::errc() || ptr != end || seconds == 0 ||
      seconds >= static_cast<uint64_t>(
                     std::chrono::ceil<std::chrono::seconds>(limit).count())) {
    return limit;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace stelvik
