// A TCP connection on Winsock for the protocol clients that the platform
// layer runs on sockets of its own (the channel's WebSocket): reads and
// writes that a deadline or another thread can end at once. Internal to
// the platform layer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"

// After platform/core/win.h, which sets the Windows version first.
#include <winsock2.h>

#include <ws2tcpip.h>

namespace stelvik::platform {

using SteadyClock = std::chrono::steady_clock;
// When an operation must have ended; nothing for no limit.
using Deadline = std::optional<SteadyClock::time_point>;

// Socket reads and writes go in pieces of at most this size.
inline constexpr size_t kSocketChunk = 64 * 1024;

// The error of a read or write on a socket after Abort
// (ErrorKind::kCancelled).
Error ClosedError();

struct SocketTraits {
  using Type = SOCKET;
  static Type Empty() { return INVALID_SOCKET; }
  static bool IsValid(Type s) { return s != INVALID_SOCKET; }
  static void Close(Type s) { closesocket(s); }
};
using UniqueSocket = UniqueHandle<SocketTraits>;

// A socket whose reads and writes can be ended at once from another thread
// (Abort) or by a deadline. One read and one write may be under way at the
// same time; each direction has its own event, so callers keep to one
// reader and serialise writers.
class SocketIo {
 public:
  SocketIo() = default;
  SocketIo(const SocketIo&) = delete;
  SocketIo& operator=(const SocketIo&) = delete;

  // Connects to `host`:`port`, trying each address the name resolves to.
  Status Connect(const std::string& host,
                 uint16_t port,
                 const Deadline& deadline);

  // Reads at most `n` bytes; 0 means the peer closed its side.
  Result<size_t> Recv(char* buf, size_t n, const Deadline& deadline) {
    return Transfer(false, buf, n, deadline);
  }

  // Sends all `n` bytes at `p`.
  Status SendAll(const char* p, size_t n, const Deadline& deadline);

  // Shuts the connection down and cancels the I/O in progress; later calls
  // fail at once. Safe from any thread, more than once.
  void Abort();

  bool aborted() const { return aborted_.load(); }

 private:
  Result<size_t> Transfer(bool send,
                          char* buf,
                          size_t n,
                          const Deadline& deadline);
  Status ConnectOne(const ADDRINFOW* ai, const Deadline& deadline);

  UniqueSocket sock_;
  UniqueKernelHandle abort_event_;
  UniqueKernelHandle read_event_;
  UniqueKernelHandle write_event_;
  std::atomic<bool> aborted_{false};
};

}  // namespace stelvik::platform
