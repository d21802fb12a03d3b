#include "channel/reconnect_delay.h"

#include <algorithm>
#include <utility>

namespace stelvik {
namespace {

using std::chrono::milliseconds;

// The first window is wider than 2.5 to 7.5 s on purpose: spread over 6 s,
// a fleet's first retries peak at a sixth of the fleet per second, below a
// fifth even with the second retries that start to overlap them.
constexpr milliseconds kFirstMin{2000};
constexpr milliseconds kFirstMax{8000};
// No wait is longer than 50 s, so every agent is back within a minute of
// the service's return; waits at the cap still spread over half of it.
constexpr milliseconds kCapMin{25000};
constexpr milliseconds kCapMax{50000};
// Past this many doublings both ends sit at the cap (2 s << 4 > 25 s);
// the count stops here so that it cannot overflow.
constexpr int kMaxDoublings = 4;

}  // namespace

ReconnectWindow ReconnectWindowAfter(int failures) {
  const int doublings = std::clamp(failures, 0, kMaxDoublings);
  return {std::min(kFirstMin * (1 << doublings), kCapMin),
          std::min(kFirstMax * (1 << doublings), kCapMax)};
}

ReconnectBackoff::ReconnectBackoff(std::function<uint64_t()> random)
    : random_(std::move(random)) {}

std::chrono::milliseconds ReconnectBackoff::NextDelay() {
  const ReconnectWindow window = ReconnectWindowAfter(failures_);
  if (failures_ < kMaxDoublings)
    ++failures_;
  // The top 53 bits as a fraction in [0, 1): no modulo bias, and the
  // same draw gives the same wait on every platform.
  const double fraction =
      static_cast<double>(random_() >> 11) * (1.0 / 9007199254740992.0);
  const auto span = static_cast<double>((window.max - window.min).count());
  return window.min + milliseconds(static_cast<int64_t>(fraction * span));
}

void ReconnectBackoff::Reset() {
  failures_ = 0;
}

}  // namespace stelvik
