/*
 * Tests the Connection that NewConnection returns. Its replyChan hands each offered item to
 * exactly one Take, and Offer blocks until its item is taken. Its done flag ends that exchange:
 * afterwards Offer returns false and drops its item, and Take returns nullopt. The tests also
 * check that Done's Raise reports true to one caller only, and that a channel from ReplyChanOf
 * keeps the Connection alive after the owning pointer is dropped.
 */
#include "handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace stelvik {
namespace {

TEST(HandoffTest, OfferPassesItemsToTakerInOrder) {
  auto conn = NewConnection();
  std::vector<bool> offered;
  std::thread offerer([&] {
    // The empty string is offered in the middle to show that an empty item is delivered like any
    // other rather than ending the takes.
    for (const char* item : {"a", "", "c"}) {
      offered.push_back(conn->replyChan.Offer(item));
    }
  });
  EXPECT_EQ(conn->replyChan.Take(), "a");
  EXPECT_EQ(conn->replyChan.Take(), "");
  EXPECT_EQ(conn->replyChan.Take(), "c");
  offerer.join();
  // offered is read only after join, since the offerer thread writes it.
  EXPECT_EQ(offered, std::vector<bool>({true, true, true}));
}

TEST(HandoffTest, AfterDoneOffersAreDiscardedAndTakesEnd) {
  auto conn = NewConnection();
  EXPECT_TRUE(conn->done.Raise());
  // No taker exists: these return only because Done is raised.
  EXPECT_FALSE(conn->replyChan.Offer("late"));
  EXPECT_EQ(conn->replyChan.Take(), std::nullopt);
}

TEST(HandoffTest, DoneReleasesBlockedOfferAndDiscardsItsItem) {
  auto conn = NewConnection();
  std::optional<bool> result;
  // No taker ever runs, so this Offer can return only through the Raise below.
  std::thread offerer([&] { result = conn->replyChan.Offer("never taken"); });
  conn->done.Raise();
  offerer.join();
  EXPECT_EQ(result, false);
  EXPECT_EQ(conn->replyChan.Take(), std::nullopt);
}

TEST(HandoffTest, DoneReleasesBlockedTake) {
  auto conn = NewConnection();
  std::optional<std::string> item = "unset";
  std::thread taker([&] { item = conn->replyChan.Take(); });
  conn->done.Raise();
  taker.join();
  EXPECT_EQ(item, std::nullopt);
}

TEST(HandoffTest, DoneReleasesOffererWaitingBehindAnother) {
  auto conn = NewConnection();
  std::atomic<int> delivered{0};
  std::atomic<int> discarded{0};
  std::vector<std::thread> offerers;
  for (int i = 0; i < 2; ++i) {
    offerers.emplace_back(
        [&] { (conn->replyChan.Offer("x") ? delivered : discarded)++; });
  }
  // One item passes; the other offerer waits until Done.
  EXPECT_EQ(conn->replyChan.Take(), "x");
  conn->done.Raise();
  for (auto& t : offerers)
    t.join();
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(discarded, 1);
}

TEST(HandoffTest, RaisedOnceFromTwoThreads) {
  auto conn = NewConnection();
  Done start;  // lets both threads go at once
  std::atomic<int> raised{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      start.Wait();
      if (conn->done.Raise())
        raised++;
    });
  }
  start.Raise();
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(conn->done.IsRaised());
  EXPECT_FALSE(conn->done.Raise());
}

TEST(HandoffTest, WaitEndsWhenRaised) {
  auto conn = NewConnection();
  EXPECT_FALSE(conn->done.IsRaised());
  // Before the raise, WaitFor times out and returns false. After it, WaitFor returns true at once
  // even with an hour's limit, or the test would hang.
  EXPECT_FALSE(conn->done.WaitFor(std::chrono::milliseconds(1)));
  std::thread raiser([&] { conn->done.Raise(); });
  conn->done.Wait();
  EXPECT_TRUE(conn->done.WaitFor(std::chrono::hours(1)));
  raiser.join();
}

TEST(HandoffTest, ConcurrentOfferersDeliveredExactlyOnce) {
  constexpr int kOfferers = 8;
  constexpr int kTakers = 3;
  constexpr int kEach = 200;
  auto conn = NewConnection();
  std::atomic<int> refused{0};
  std::vector<std::thread> offerers;
  for (int o = 0; o < kOfferers; ++o) {
    offerers.emplace_back([&, o] {
      for (int i = 0; i < kEach; ++i) {
        if (!conn->replyChan.Offer(std::to_string(o) + ":" +
                                   std::to_string(i))) {
          refused++;
        }
      }
    });
  }
  std::vector<std::vector<std::string>> got(kTakers);
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&, t] {
      // Each taker loops until Take returns nullopt, which happens only after done is raised, once
      // the offerers have joined.
      while (std::optional<std::string> item = conn->replyChan.Take()) {
        got[t].push_back(std::move(*item));
      }
    });
  }
  // Every Offer returns only once its item was taken.
  for (auto& t : offerers)
    t.join();
  conn->done.Raise();
  for (auto& t : takers)
    t.join();

  // Each item must be seen by exactly one taker: 8 offerers times 200 items gives 1600 distinct
  // keys, each counted once.
  EXPECT_EQ(refused, 0);
  std::map<std::string, int> seen;
  for (const auto& items : got) {
    for (const std::string& item : items)
      seen[item]++;
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kOfferers * kEach));
  for (const auto& [item, count] : seen)
    EXPECT_EQ(count, 1) << item;
}

TEST(HandoffTest, LateTaskKeepsConnectionAliveAndIsDiscarded) {
  auto conn = NewConnection();
  ReplyChan replies = ReplyChanOf(conn);
  std::weak_ptr<Connection> watch = conn;
  conn->done.Raise();
  conn.reset();  // the channel loop has moved on
  // The watch stays unexpired after conn.reset() because replies still shares ownership; releasing
  // replies frees the Connection.
  EXPECT_FALSE(watch.expired());
  EXPECT_FALSE(replies->Offer("after the end"));
  replies.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace stelvik
