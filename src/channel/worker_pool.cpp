#include "channel/worker_pool.h"

#include <algorithm>
#include <utility>

#include "base/thread.h"

namespace stelvik {

WorkerPool::WorkerPool(size_t max_workers,
                       size_t max_queued,
                       std::chrono::milliseconds idle_timeout)
    : max_workers_(max_workers < 1 ? 1 : max_workers),
      max_queued_(max_queued < 1 ? 1 : max_queued),
      idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  has_task_.notify_all();
  has_room_.notify_all();
  for (std::jthread& w : workers_)
    w.join();
}

size_t WorkerPool::Workers() {
  std::lock_guard lock(mu_);
  return workers_.size() - ended_.size();
}

Status WorkerPool::Submit(Task task) {
  // Joined when this returns, after the lock is released: an ended worker
  // has nothing left to do but return from its thread.
  std::vector<std::jthread> ended;
  std::unique_lock lock(mu_);
  has_room_.wait(lock,
                 [&] { return stopping_ || queue_.size() < max_queued_; });
  if (stopping_)
    return Fail("worker pool is stopping", ErrorKind::kCancelled);
  for (const std::thread::id id : ended_) {
    auto w =
        std::find_if(workers_.begin(), workers_.end(),
                     [id](const std::jthread& t) { return t.get_id() == id; });
    ended.push_back(std::move(*w));
    workers_.erase(w);
  }
  ended_.clear();
  // Idle workers will each take one of the queued tasks; start another
  // only when this task would otherwise wait behind busy ones.
  if (idle_ <= queue_.size() && workers_.size() < max_workers_) {
    Result<std::jthread> worker = StartThread([this] { Work(); });
    if (worker) {
      workers_.push_back(std::move(*worker));
      ++idle_;  // counted from its start, so the next task does not start
                // another
    } else if (workers_.empty()) {
      return Fail(worker.error());
    }
    // Otherwise the running workers take it in turn.
  }
  queue_.push_back(std::move(task));
  lock.unlock();
  has_task_.notify_one();
  return {};
}

// Counted in idle_ whenever it is not running a task.
void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    has_task_.wait_for(lock, idle_timeout_,
                       [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {  // stopping, nothing left; or idle too long
      if (!stopping_)
        ended_.push_back(std::this_thread::get_id());
      return;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    has_room_.notify_one();
    task();
    task = nullptr;  // what it held goes before the next wait
    lock.lock();
    ++idle_;
  }
}

}  // namespace stelvik
