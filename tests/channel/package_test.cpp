#include "channel/package.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/agent_context.h"
#include "runtime/identity.h"

namespace stelvik {
namespace {

// A package that is only checked (its check passes) and then reported,
// since the service holds no status for it.
json::Value CheckedOnly(const std::string& id) {
  const json::Value set =
      json::Object{{"windows", json::Object{{"command", "exit 0"}}}};
  return json::Object{{"id", id},
                      {"name", id},
                      {"action", "keep"},
                      {"package", json::Object{{"check", set}}}};
}

// Records events of several tasks in the order they happen.
class Events {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// A second run of the same context waits for the first to end, whoever
// calls it; the flag is up during a run and down after the last.
TEST(ProcessPackagesTest, RunsOfOneContextNeverOverlap) {
  SetPlatform("windows");
  AgentContext ctx;
  Events events;
  std::thread second;

  auto second_conn = NewConnection();
  second_conn->replyChan.SetWriter([&](std::string_view) {
    events.Add("second reported");
    return true;
  });
  auto first_conn = NewConnection();
  first_conn->replyChan.SetWriter([&](std::string_view) {
    events.Add("first reported");
    EXPECT_TRUE(ctx.packageProcessing.load());
    // The second run starts in the middle of the first and gets time
    // enough to check and report its package, were it not held back.
    second = std::thread([&] {
      ProcessPackages(ctx, ReplyChanOf(second_conn),
                      json::Array{CheckedOnly("b")});
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    events.Add("first still running");
    return true;
  });

  ProcessPackages(ctx, ReplyChanOf(first_conn), json::Array{CheckedOnly("a")});
  if (second.joinable())
    second.join();
  EXPECT_EQ(events.Get(),
            (std::vector<std::string>{"first reported", "first still running",
                                      "second reported"}));
  EXPECT_FALSE(ctx.packageProcessing.load());
  first_conn->replyChan.End();
  second_conn->replyChan.End();
}

}  // namespace
}  // namespace stelvik
