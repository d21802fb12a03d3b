// A fleet's reconnects after its web service went away, simulated: the
// given number of agents (argument 1, default 10,000) lose their channel
// at the same instant, and the service refuses every connect attempt for
// its first seconds (argument 2, default 30), then accepts all. Each agent
// waits as its rule says after every refused attempt; an attempt takes no
// time. Printed per rule: the most attempts in any one second (whole
// seconds from the drop) and when the last agent got back, from the drop
// and from the service's return. The fixed 5 s wait and the agent's own
// ReconnectBackoff run in alternating rounds (argument 3, default 5), the
// random rule with a new seed each round; the medians close.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "channel/reconnect_delay.h"

namespace {

using std::chrono::milliseconds;

struct Outcome {
  int64_t peak = 0;          // attempts in the busiest second
  int64_t peak_second = 0;   // which second that was
  int64_t attempts = 0;      // all attempts of the fleet
  milliseconds last_back{};  // from the drop
};

// One agent's rule: the wait before its next attempt.
using Rule = std::function<milliseconds()>;

Outcome Simulate(std::vector<Rule>& agents, milliseconds outage) {
  Outcome out;
  std::vector<int64_t> per_second;
  for (Rule& next : agents) {
    milliseconds at{0};
    for (;;) {
      at += next();
      const auto second = static_cast<size_t>(at.count() / 1000);
      if (per_second.size() <= second)
        per_second.resize(second + 1);
      ++per_second[second];
      ++out.attempts;
      if (at >= outage)
        break;
    }
    out.last_back = std::max(out.last_back, at);
  }
  const auto busiest = std::max_element(per_second.begin(), per_second.end());
  out.peak = *busiest;
  out.peak_second = busiest - per_second.begin();
  return out;
}

Outcome RunFixed(int agents, milliseconds outage) {
  std::vector<Rule> rules(agents, [] { return milliseconds(5000); });
  return Simulate(rules, outage);
}

Outcome RunBackoff(int agents, milliseconds outage, uint64_t seed) {
  // One generator for the fleet, drawn in turn: the agents' seeds are
  // independent in the field, which this stands in for.
  auto random = std::make_shared<std::mt19937_64>(seed);
  std::vector<std::unique_ptr<stelvik::ReconnectBackoff>> backoffs;
  std::vector<Rule> rules;
  for (int i = 0; i < agents; ++i) {
    backoffs.push_back(std::make_unique<stelvik::ReconnectBackoff>(
        [random] { return (*random)(); }));
    // It lost a connection that held: its first wait is a first one.
    backoffs.back()->Reset();
    rules.push_back([b = backoffs.back().get()] { return b->NextDelay(); });
  }
  return Simulate(rules, outage);
}

void Print(const char* rule, const Outcome& o, milliseconds outage) {
  std::printf(
      "%-8s peak %6lld attempts/s (second %lld), %7lld attempts, all back "
      "%6.1f s after the drop, %5.1f s after the return\n",
      rule, static_cast<long long>(o.peak),
      static_cast<long long>(o.peak_second), static_cast<long long>(o.attempts),
      o.last_back.count() / 1000.0, (o.last_back - outage).count() / 1000.0);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int agents = argc > 1 ? std::atoi(argv[1]) : 10000;
  const milliseconds outage(
      static_cast<int64_t>((argc > 2 ? std::atof(argv[2]) : 30) * 1000));
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (agents <= 0 || outage.count() < 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [agents] [outage seconds] [rounds]\n",
                 argv[0]);
    return 2;
  }
  std::printf("%d agents dropped at once, service refusing for %.1f s\n",
              agents, outage.count() / 1000.0);
  std::vector<double> fixed_peak, new_peak, fixed_back, new_back;
  for (int round = 0; round < rounds; ++round) {
    const Outcome fixed = RunFixed(agents, outage);
    Print("fixed 5s", fixed, outage);
    const Outcome spread =
        RunBackoff(agents, outage, 0x5EED0000u + static_cast<uint64_t>(round));
    Print("backoff", spread, outage);
    fixed_peak.push_back(static_cast<double>(fixed.peak));
    new_peak.push_back(static_cast<double>(spread.peak));
    fixed_back.push_back((fixed.last_back - outage).count() / 1000.0);
    new_back.push_back((spread.last_back - outage).count() / 1000.0);
  }
  const double fp = Median(fixed_peak);
  const double np = Median(new_peak);
  std::printf(
      "medians: peak %.0f/s fixed, %.0f/s backoff (%.1f times lower); all "
      "back %.1f s after the return fixed, %.1f s backoff (most of any "
      "round %.1f s)\n",
      fp, np, fp / np, Median(fixed_back), Median(new_back),
      *std::max_element(new_back.begin(), new_back.end()));
  return 0;
}
