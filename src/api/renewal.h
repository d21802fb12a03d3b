// When a running agent renews its access key. A key lives 60 days from its
// renewal and is renewed at every start; an agent that stays up longer
// renews it once a day of uptime as well, and an hour after a failed try.
#pragma once

#include <chrono>
#include <optional>

namespace stelvik {

class RenewalSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPeriod = std::chrono::hours(24);
  static constexpr Clock::duration kRetry = std::chrono::hours(1);

  // True when a renewal is due at `now`. The first call starts the
  // schedule (the start-up renewal has just been made) and is never due.
  bool Due(Clock::time_point now);

  // Records a renewal tried at `now` and whether it succeeded.
  void Tried(Clock::time_point now, bool ok);

 private:
  std::optional<Clock::time_point> next_;
};

}  // namespace stelvik
