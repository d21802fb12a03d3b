#include "channel/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace stelvik {
namespace {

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
    WorkerPool pool(3, 4);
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
  WorkerPool pool(1, 2);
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
  WorkerPool pool(4, 8);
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

}  // namespace
}  // namespace stelvik
