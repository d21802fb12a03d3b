// Per-connection hand-off between the channel's tasks: a one-shot end
// signal and unbuffered queues that give up when it is raised, so that no
// task waits for ever on a connection that has gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace stelvik {

// One-shot end signal of a connection: raised once, never lowered. Safe to
// raise from several tasks at once; every wait ends when it is raised.
class Done {
 public:
  Done() = default;
  Done(const Done&) = delete;
  Done& operator=(const Done&) = delete;

  // Raises the signal. True for the call that raised it, false when it was
  // raised already (the call then has no effect).
  bool Raise();

  bool IsRaised() const;

  // Waits until the signal is raised.
  void Wait() const;

  // Waits until the signal is raised or `timeout` has passed; true when it
  // is raised.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return raised_; });
  }

 private:
  friend class HandoffQueue;

  // Shared with the connection's queues, so that raising wakes their
  // waiters too.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// A hand-off queue without buffer, bound to one connection's Done: an
// offered item passes directly to a taker; nothing outlives the connection.
class HandoffQueue {
 public:
  // `done` must outlive the queue (both are members of a Connection).
  explicit HandoffQueue(Done& done) : done_(done) {}
  HandoffQueue(const HandoffQueue&) = delete;
  HandoffQueue& operator=(const HandoffQueue&) = delete;

  // Waits until a taker has taken `item` and returns true. When Done is
  // raised first, or was raised already, the item is discarded and Offer
  // returns false at once.
  bool Offer(std::string item);

  // Waits for the next offered item. Returns nothing once Done is raised;
  // an item still on offer then is discarded.
  std::optional<std::string> Take();

 private:
  Done& done_;
  // Guarded by done_.mu_. One item is on offer at a time; the counters let
  // an offerer tell whether its own item has been taken.
  std::optional<std::string> slot_;
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
};

// The queues and end signal of one channel connection. Held by shared_ptr:
// message tasks keep it alive after the connection has ended, and whatever
// they offer then is discarded.
struct Connection {
  Done done;
  HandoffQueue replyChan{done};  // any sender to the writer
};

// A connection's reply queue, as handed to message handlers. It shares
// ownership of the whole Connection.
using ReplyChan = std::shared_ptr<HandoffQueue>;

// A new connection with empty queues and Done not raised.
std::shared_ptr<Connection> NewConnection();

// The reply queue of `connection`, keeping the connection alive.
ReplyChan ReplyChanOf(const std::shared_ptr<Connection>& connection);

}  // namespace stelvik
