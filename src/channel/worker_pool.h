// A bounded set of long-lived workers for the channel's message tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace stelvik {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // At most `max_workers` threads, started as tasks arrive while every
  // running worker is busy; at most `max_queued` tasks wait for a worker.
  // A worker that has waited `idle_timeout` for a task ends, so that a
  // burst's workers do not stay for the life of the pool.
  WorkerPool(size_t max_workers,
             size_t max_queued,
             std::chrono::milliseconds idle_timeout);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs every task already queued, then joins every worker.
  ~WorkerPool();

  // Queues `task`, waiting while `max_queued` tasks wait already. Starts
  // another worker when none is idle and fewer than `max_workers` run;
  // joins the workers that have ended since the last call.
  // Fails (and drops the task) only when no worker runs and none can be
  // started.
  Status Submit(Task task);

  // Workers running now, busy or idle.
  size_t Workers();

 private:
  void Work();

  const size_t max_workers_;
  const size_t max_queued_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable has_task_;
  std::condition_variable has_room_;
  std::deque<Task> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  // Every worker not yet joined; those that have ended are also in ended_.
  std::vector<std::jthread> workers_;
  std::vector<std::thread::id> ended_;
};

}  // namespace stelvik
