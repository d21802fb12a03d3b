#include "channel/reply_queue.h"

#include <utility>

namespace stelvik {

bool Done::Raise() {
  {
    std::lock_guard lock(mu_);
    if (raised_)
      return false;
    raised_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Done::IsRaised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Done::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

void ReplyQueue::SetWriter(Writer writer) {
  {
    std::lock_guard lock(done_.mu_);
    writer_ = std::move(writer);
  }
  done_.cv_.notify_all();
}

bool ReplyQueue::Offer(std::string item) {
  // The turn is taken before the writer is looked at, so items keep the
  // order in which their senders got it.
  std::lock_guard turn(turn_);
  {
    std::unique_lock lock(done_.mu_);
    done_.cv_.wait(lock, [this] { return done_.raised_ || writer_; });
    if (done_.raised_)
      return false;
  }
  // Written outside done_.mu_: raising Done must not wait for a write that
  // a dead peer holds up (the connection's end closes the socket, which
  // ends the write).
  return writer_(item);
}

void ReplyQueue::End() {
  done_.Raise();
  std::lock_guard turn(turn_);
  std::lock_guard lock(done_.mu_);
  writer_ = nullptr;
}

std::shared_ptr<Connection> NewConnection() {
  return std::make_shared<Connection>();
}

ReplyChan ReplyChanOf(const std::shared_ptr<Connection>& connection) {
  return ReplyChan(connection, &connection->replyChan);
}

}  // namespace stelvik
