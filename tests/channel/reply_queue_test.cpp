/*
 * Tests a Connection's reply handoff. Offer waits until SetWriter provides a writer, passes items
 * to it one at a time, and returns what the writer returns. The connection's done flag is a Done
 * whose Raise reports true only once; after it is raised, offers are refused. End raises it and
 * waits for any write in progress. ReplyChanOf hands out a shared reference that keeps the
 * Connection alive after its owner lets go.
 */
#include "channel/reply_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace stelvik {
namespace {

// A writer that records what it was given, one call at a time.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> items;
  // Counts writes in progress; a second entry while one is running sets overlapped, and the yield
  // gives other threads time to enter.
  std::atomic<int> in_write{0};
  std::atomic<bool> overlapped{false};

  ReplyQueue::Writer Writer() {
    return [this](std::string_view item) {
      if (++in_write > 1)
        overlapped = true;
      {
        std::lock_guard lock(mu);
        items.emplace_back(item);
      }
      std::this_thread::yield();
      --in_write;
      return true;
    };
  }
};

TEST(HandoffTest, OfferWritesItemsInOrder) {
  auto conn = NewConnection();
  Recorder rec;
  conn->replyChan.SetWriter(rec.Writer());
  for (const char* item : {"a", "", "c"})
    EXPECT_TRUE(conn->replyChan.Offer(item));
  EXPECT_EQ(rec.items, std::vector<std::string>({"a", "", "c"}));
}

TEST(HandoffTest, AfterDoneOffersAreDiscarded) {
  auto conn = NewConnection();
  Recorder rec;
  conn->replyChan.SetWriter(rec.Writer());
  EXPECT_TRUE(conn->done.Raise());
  EXPECT_FALSE(conn->replyChan.Offer("late"));
  EXPECT_TRUE(rec.items.empty());
}

TEST(HandoffTest, DoneReleasesAnOfferWaitingForTheWriter) {
  auto conn = NewConnection();
  std::optional<bool> result;
  // No writer yet: the offer waits until the connection ends.
  std::thread offerer([&] { result = conn->replyChan.Offer("never written"); });
  conn->done.Raise();
  offerer.join();
  EXPECT_EQ(result, false);
}

TEST(HandoffTest, AFailedWriteIsReportedToTheSender) {
  auto conn = NewConnection();
  // The failing write raises done itself, so this offer gets false and the next is refused without
  // a write.
  conn->replyChan.SetWriter([&](std::string_view) {
    conn->done.Raise();  // as the channel's writer does when a send fails
    return false;
  });
  EXPECT_FALSE(conn->replyChan.Offer("x"));
  EXPECT_FALSE(conn->replyChan.Offer("y"));
}

// End must block until the stuck write returns, which the ender thread checks; done is raised
// while End waits, and offers after End are refused.
TEST(HandoffTest, EndWaitsForTheWriteInProgress) {
  auto conn = NewConnection();
  Done entered, release;
  std::atomic<bool> write_returned{false};
  conn->replyChan.SetWriter([&](std::string_view) {
    entered.Raise();
    release.Wait();  // a write that a dead peer holds up
    write_returned = true;
    return false;
  });
  std::thread sender([&] { conn->replyChan.Offer("slow"); });
  entered.Wait();
  std::thread ender([&] {
    conn->replyChan.End();
    // The socket may go now: no write is in progress and none can start.
    EXPECT_TRUE(write_returned);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(conn->done.IsRaised());
  release.Raise();  // closing the socket ends the write
  ender.join();
  sender.join();
  EXPECT_FALSE(conn->replyChan.Offer("after the end"));
}

// When two threads race, Raise returns true to exactly one of them.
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
  // WaitFor times out with false before the raise and returns true at once after it.
  EXPECT_FALSE(conn->done.WaitFor(std::chrono::milliseconds(1)));
  std::thread raiser([&] { conn->done.Raise(); });
  conn->done.Wait();
  EXPECT_TRUE(conn->done.WaitFor(std::chrono::hours(1)));
  raiser.join();
}

// The 1,600 offers may start before any writer exists. Each must be written once, none refused,
// never two writes at a time, with each sender's items in its own order.
TEST(HandoffTest, ConcurrentSendersWrittenExactlyOnceOneAtATime) {
  constexpr int kSenders = 8;
  constexpr int kEach = 200;
  auto conn = NewConnection();
  Recorder rec;
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int o = 0; o < kSenders; ++o) {
    senders.emplace_back([&, o] {
      for (int i = 0; i < kEach; ++i) {
        if (!conn->replyChan.Offer(std::to_string(o) + ":" + std::to_string(i)))
          refused++;
      }
    });
  }
  conn->replyChan.SetWriter(rec.Writer());  // senders that came early waited
  for (auto& t : senders)
    t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_FALSE(rec.overlapped);
  std::map<std::string, int> seen;
  std::map<int, int> last_of_sender;
  for (const std::string& item : rec.items) {
    seen[item]++;
    // Each sender's items stay in its own order.
    const int o = std::stoi(item.substr(0, item.find(':')));
    const int i = std::stoi(item.substr(item.find(':') + 1));
    if (last_of_sender.count(o)) {
      EXPECT_GT(i, last_of_sender[o]) << item;
    }
    last_of_sender[o] = i;
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kSenders * kEach));
  for (const auto& [item, count] : seen)
    EXPECT_EQ(count, 1) << item;
}

// The shared reference keeps the Connection alive past conn.reset(). An offer through it after End
// is refused, and dropping it frees the last reference.
TEST(HandoffTest, LateTaskKeepsConnectionAliveAndIsDiscarded) {
  auto conn = NewConnection();
  ReplyChan replies = ReplyChanOf(conn);
  std::weak_ptr<Connection> watch = conn;
  conn->replyChan.End();
  conn.reset();  // the channel loop has moved on
  EXPECT_FALSE(watch.expired());
  EXPECT_FALSE(replies->Offer("after the end"));
  replies.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace stelvik
