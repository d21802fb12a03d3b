/*
 * Due arms the schedule on its first call; Tried sets the next due time a day or an hour ahead.
 */
#include "api/renewal.h"

namespace stelvik {

bool RenewalSchedule::Due(Clock::time_point now) {
  if (!next_) {
    next_ = now + kPeriod;
    return false;
  }
  return now >= *next_;
}

void RenewalSchedule::Tried(Clock::time_point now, bool ok) {
  next_ = now + (ok ? kPeriod : kRetry);
}

}  // namespace stelvik
