// Per-connection hand-off between the channel's tasks and its socket: a
// one-shot end signal and the reply queue that gives up when it is raised,
// so that no task waits for ever on a connection that has gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
  friend class ReplyQueue;

  // Shared with the connection's queues, so that raising wakes their
  // waiters too.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// The way out of one connection: every reply and report passes through
// Offer, which hands it to the connection's writer in the sender's own
// task, one message at a time, in the order the senders got the turn.
// Nothing outlives the connection: once Done is raised, items are
// discarded.
class ReplyQueue {
 public:
  // Sends one message; false when it could not be sent (the writer then
  // ends the connection).
  using Writer = std::function<bool(std::string_view)>;

  // `done` must outlive the queue (both are members of a Connection).
  explicit ReplyQueue(Done& done) : done_(done) {}
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Sets the writer; until then items wait (or are discarded at Done).
  void SetWriter(Writer writer);

  // Waits for the turn, then hands `item` to the writer and returns
  // whether it was sent. When Done is raised first, or was raised already,
  // the item is discarded and Offer returns false.
  bool Offer(std::string item);

  // Raises Done, waits for a write in progress to return (end it first by
  // closing the socket), and drops the writer: after this no Offer reaches
  // what the writer refers to.
  void End();

 private:
  Done& done_;
  std::mutex turn_;  // held while one item is being written
  Writer writer_;    // guarded by done_.mu_ until set
};

// The reply queue and end signal of one channel connection. Held by
// shared_ptr: message tasks keep it alive after the connection has ended,
// and whatever they offer then is discarded.
struct Connection {
  Done done;
  ReplyQueue replyChan{done};  // any sender to the socket
};

// A connection's reply queue, as handed to message handlers. It shares
// ownership of the whole Connection.
using ReplyChan = std::shared_ptr<ReplyQueue>;

// A new connection with empty queues and Done not raised.
std::shared_ptr<Connection> NewConnection();

// The reply queue of `connection`, keeping the connection alive.
ReplyChan ReplyChanOf(const std::shared_ptr<Connection>& connection);

}  // namespace stelvik
