#include "channel/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace stelvik {
namespace {

using std::chrono::milliseconds;

// Longer than any test: workers stay.
constexpr milliseconds kNeverIdle = std::chrono::minutes(10);

// A gate that holds tasks until it is opened.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkerPoolTest, RunsEveryTaskOnAtMostTheGivenWorkers) {
  std::atomic<int> ran{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  {
    WorkerPool pool(3, 4, kNeverIdle);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        const int now = ++running;
        for (int seen = most;
             now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        --running;
        ++ran;
      }));
    }
    EXPECT_LE(pool.Workers(), 3u);
  }  // the destructor runs what is queued, then joins
  EXPECT_EQ(ran, 200);
  EXPECT_LE(most, 3);
}

TEST(WorkerPoolTest, SubmitWaitsWhileTheQueueIsFull) {
  Gate gate;
  std::atomic<int> ran{0};
  WorkerPool pool(1, 2, kNeverIdle);
  ASSERT_TRUE(pool.Submit([&] {
    gate.Wait();
    ++ran;
  }));  // holds the worker
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));  // the queue is full now
  std::atomic<bool> fourth_queued{false};
  std::thread submitter([&] {
    EXPECT_TRUE(pool.Submit([&] { ++ran; }));
    fourth_queued = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fourth_queued);
  gate.Open();
  submitter.join();
  EXPECT_TRUE(fourth_queued);
  while (ran < 4)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(WorkerPoolTest, StartsWorkersOnlyWhenTheRunningOnesAreBusy) {
  WorkerPool pool(4, 8, kNeverIdle);
  EXPECT_EQ(pool.Workers(), 0u);  // an idle channel holds no worker
  Gate gate;
  std::atomic<int> held{0};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(pool.Submit([&] {
      ++held;
      gate.Wait();
    }));
  while (held < 4)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.Workers(), 4u);
  gate.Open();
}

// Waits up to 10 s for `pool` to have `n` workers.
bool WaitForWorkers(WorkerPool& pool, size_t n) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.Workers() != n) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(WorkerPoolTest, IdleWorkersEndAndNewOnesStartForLaterTasks) {
  WorkerPool pool(3, 8, milliseconds(50));
  for (int round = 0; round < 3; ++round) {
    Gate gate;
    std::atomic<int> held{0};
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(pool.Submit([&] {
        ++held;
        gate.Wait();
      }));
    while (held < 3)
      std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(pool.Workers(), 3u);  // busy workers do not end
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(pool.Workers(), 3u) << "round " << round;
    gate.Open();
    // Done with the burst, each ends after its idle time.
    EXPECT_TRUE(WaitForWorkers(pool, 0)) << "round " << round;
  }
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  while (ran < 1)
    std::this_thread::sleep_for(milliseconds(1));
}

TEST(WorkerPoolTest, AWorkerThatGetsTasksInTimeStays) {
  WorkerPool pool(2, 8, std::chrono::seconds(5));
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      ++ran;
    }));
    std::this_thread::sleep_for(milliseconds(20));
  }
  while (ran < 10)
    std::this_thread::sleep_for(milliseconds(1));
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), 1u);  // the first worker ran every task
}

}  // namespace
}  // namespace stelvik
