// An event sink for tests: records every event, and makes itself the
// process's sink for its own life.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/events.h"

namespace stelvik::testing_support {

// Holds one call to Write. The defaulted equality lets tests compare whole lists of events with
// EXPECT_EQ.
struct RecordedEvent {
  EventKind kind;
  EventType type;
  std::string text;
  bool operator==(const RecordedEvent&) const = default;
};

// Prints the enums as integers, so gtest failure messages show values it could not print
// otherwise.
inline std::ostream& operator<<(std::ostream& os, const RecordedEvent& e) {
  return os << "{kind " << static_cast<int>(e.kind) << ", type "
            << static_cast<int>(e.type) << ", \"" << e.text << "\"}";
}

class RecordingEventSink : public EventSink {
 public:
  // Becomes the process sink and keeps the sink it replaced. The destructor puts that sink back,
  // so nested instances restore the right sink only if they are destroyed in reverse order of
  // creation.
  RecordingEventSink() : previous_(SetEventSink(this)) {}
  ~RecordingEventSink() override { SetEventSink(previous_); }
  RecordingEventSink(const RecordingEventSink&) = delete;
  RecordingEventSink& operator=(const RecordingEventSink&) = delete;

  // Several threads may call Write; mu_ keeps the vector consistent.
  void Write(EventKind kind, EventType type, std::string_view text) override {
    std::lock_guard lock(mu_);
    events_.push_back({kind, type, std::string(text)});
  }

  // Returns everything recorded so far and leaves the list empty, so each Take sees only the
  // events since the one before.
  std::vector<RecordedEvent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  EventSink* previous_;
  std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

}  // namespace stelvik::testing_support
