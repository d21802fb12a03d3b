// Starting threads without ending the process when the system refuses one.
#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace stelvik {

// Starts `fn` on a new thread that joins when its handle is destroyed.
// A thread that cannot be started is an error value, not an exception.
// Threads are never detached: the thread library reuses the record of a
// detached thread that has already returned while that thread is still
// tearing down, and the next thread started can be handed the same record.
template <class F>
Result<std::jthread> StartThread(F&& fn) {
  try {
    return std::jthread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Fail(Format("failed to start a thread: %s", e.what()));
  } catch (const std::exception& e) {  // bad_alloc while copying its state
    return Fail(Format("failed to start a thread: %s", e.what()));
  }
}

}  // namespace stelvik
