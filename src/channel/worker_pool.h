// A bounded set of long-lived workers for the channel's message tasks.
#pragma once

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
  WorkerPool(size_t max_workers, size_t max_queued);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs every task already queued, then joins every worker.
  ~WorkerPool();

  // Queues `task`, waiting while `max_queued` tasks wait already. Starts
  // another worker when none is idle and fewer than `max_workers` run.
  // Fails (and drops the task) only when no worker runs and none can be
  // started.
  Status Submit(Task task);

  // Workers started so far.
  size_t Workers();

 private:
  void Work();

  const size_t max_workers_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable has_task_;
  std::condition_variable has_room_;
  std::deque<Task> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace stelvik
