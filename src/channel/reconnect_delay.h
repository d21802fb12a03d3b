// How long the command channel waits before it tries again. A fleet that
// loses its web service loses it in the same second; with one fixed wait
// every agent would knock again in the same second, over and over, while
// the service recovers. So each wait is drawn at random from a window, and
// the window doubles with every attempt that fails in a row, up to a cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace stelvik {

// The window of one wait: drawn uniformly from [min, max).
struct ReconnectWindow {
  std::chrono::milliseconds min;
  std::chrono::milliseconds max;
};

// The window of the wait after `failures` attempts that failed in a row
// (0: the first wait, after a connection that held or at start): 2 to 8 s
// (5 s on average), doubled per failure up to 25 to 50 s.
ReconnectWindow ReconnectWindowAfter(int failures);

// A connection held when it stayed open this long, or received a message:
// only then does the next wait start from the first window again. One that
// a recovering service drops at once counts as a failure.
inline constexpr std::chrono::seconds kConnectionHeld{30};

// The waits of one channel loop, in turn.
class ReconnectBackoff {
 public:
  // `random` gives uniformly distributed 64-bit numbers (the agent's is
  // seeded from the system; tests pass their own).
  explicit ReconnectBackoff(std::function<uint64_t()> random);

  // The wait before the next attempt, drawn from the window of the
  // failures so far; the attempt it leads to counts as one more failure
  // until Reset says otherwise.
  std::chrono::milliseconds NextDelay();

  // After a connection that held: the next wait is a first one again.
  void Reset();

 private:
  std::function<uint64_t()> random_;
  int failures_ = 0;
};

}  // namespace stelvik
