/*
 * Connects a TCP socket and moves bytes over it with overlapped Winsock calls that a deadline or
 * an abort can end. Connect starts Winsock, creates the three events, resolves the host and tries
 * each address through ConnectOne, which leaves the connected socket in sock_; Connect must
 * succeed before Transfer, which needs those events and that socket. Transfer runs one send or
 * receive of at most kSocketChunk bytes, waiting on its own event and the abort event together,
 * and SendAll repeats it until everything is written. Abort sets the atomic flag and the abort
 * event, shuts the socket down and cancels pending I/O, so waiting and later transfers return
 * ClosedError.
 */
#include "platform/network/socket_windows.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "net/http_head.h"

#include <mstcpip.h>

namespace stelvik::platform {
namespace {

// Idle time before the first keep-alive probe and between probes, as for
// the HTTP client.
constexpr ULONG kKeepAliveMs = 30'000;

Error WsaError(std::string_view what, int code) {
  return SystemError(what, static_cast<DWORD>(code));
}

Status StartWinsock() {
  // Once per process, never undone: other connections may come later.
  static const int code = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (code != 0)
    return Fail(WsaError("start Winsock", code));
  return {};
}

// No deadline waits forever and a passed one polls with 0; otherwise the time left is rounded up
// so a wait never ends early (1.2 ms left gives 2), and the cap keeps a far deadline from
// equalling INFINITE.
DWORD WaitMs(const Deadline& deadline) {
  if (!deadline)
    return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      *deadline - SteadyClock::now());
  if (left.count() <= 0)
    return 0;
  return static_cast<DWORD>(std::min<int64_t>(left.count(), INFINITE - 1));
}

Error TimeoutError() {
  return Error("i/o timeout", ErrorKind::kTimeout);
}

}  // namespace

Error ClosedError() {
  return Error("use of closed network connection", ErrorKind::kCancelled);
}

Status SocketIo::SendAll(const char* p, size_t n, const Deadline& deadline) {
  // Transfer may move fewer bytes than asked, so the loop advances by what it reports; on failure
  // part of the data may already be sent.
  while (n > 0) {
    ASSIGN_OR_RETURN(size_t sent,
                     Transfer(true, const_cast<char*>(p),
                              std::min(n, kSocketChunk), deadline));
    p += sent;
    n -= sent;
  }
  return {};
}

void SocketIo::Abort() {
  // The exchange lets only the first call signal and shut down; any later call returns at once.
  if (aborted_.exchange(true))
    return;
  SetEvent(abort_event_.get());
  // Shut down first: a read that starts after this fails at once, and one
  // already waiting is ended by the cancellation (Wine's blocking reads
  // do not notice a shutdown by themselves).
  shutdown(sock_.get(), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(sock_.get()), nullptr);
}

Status SocketIo::ConnectOne(const ADDRINFOW* ai, const Deadline& deadline) {
  UniqueSocket s(WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                            nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s)
    return Fail(WsaError("socket", WSAGetLastError()));
  // Connect without blocking, so that the deadline bounds it.
  u_long nonblocking = 1;
  ioctlsocket(s.get(), FIONBIO, &nonblocking);
  if (connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    const int code = WSAGetLastError();
    // A non-blocking connect reports WSAEWOULDBLOCK while it is in progress; any other code is a
    // real failure.
    if (code != WSAEWOULDBLOCK)
      return Fail(WsaError("connect", code));
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    FD_SET(s.get(), &failed);
    const DWORD ms = WaitMs(deadline);
    // For example, 2500 ms becomes 2 s and 500000 µs; with no deadline select gets null and waits
    // without limit.
    timeval tv{static_cast<long>(ms / 1000),
               static_cast<long>(ms % 1000) * 1000};
    const int n =
        select(0, nullptr, &writable, &failed, deadline ? &tv : nullptr);
    if (n == SOCKET_ERROR)
      return Fail(WsaError("connect", WSAGetLastError()));
    if (n == 0)
      return Fail(TimeoutError());
    int error = 0;
    int len = sizeof(error);
    getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
               &len);
    // A failed non-blocking connect shows in the except set, and SO_ERROR gives its cause; when it
    // gives none, WSAECONNREFUSED is reported.
    if (FD_ISSET(s.get(), &failed) || error != 0) {
      return Fail(WsaError("connect", error != 0 ? error : WSAECONNREFUSED));
    }
  }
  nonblocking = 0;
  ioctlsocket(s.get(), FIONBIO, &nonblocking);

  // Keep-alive where the system allows it; a failure here is not fatal.
  BOOL on = TRUE;
  setsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE,
             reinterpret_cast<const char*>(&on), sizeof(on));
  tcp_keepalive ka{1, kKeepAliveMs, kKeepAliveMs};
  DWORD returned = 0;
  WSAIoctl(s.get(), SIO_KEEPALIVE_VALS, &ka, sizeof(ka), nullptr, 0, &returned,
           nullptr, nullptr);
  setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY,
             reinterpret_cast<const char*>(&on), sizeof(on));

  sock_ = std::move(s);
  return {};
}

Status SocketIo::Connect(const std::string& host,
                         uint16_t port,
                         const Deadline& deadline) {
  RETURN_IF_ERROR(StartWinsock());
  // Manual-reset events created unset; Transfer resets its own before each operation.
  for (UniqueKernelHandle* e : {&abort_event_, &read_event_, &write_event_}) {
    e->reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!*e)
      return Fail(LastError("create event"));
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  const std::wstring service = std::to_wstring(port);
  if (const int code =
          GetAddrInfoW(Wide(host).c_str(), service.c_str(), &hints, &list)) {
    return Fail(WsaError(Format("lookup %s", host), code));
  }
  // Returned as is if the lookup yields an empty list.
  Status last = Fail("no addresses");
  for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    last = ConnectOne(ai, deadline);
    // A timeout ends the loop because the deadline covers all addresses, leaving no time for the
    // next.
    if (last || last.error().Is(ErrorKind::kTimeout))
      break;
  }
  FreeAddrInfoW(list);
  if (!last)
    return Fail(
        last.error().Wrap(Format("dial tcp %s", net::HostPort(host, port))));
  return {};
}

Result<size_t> SocketIo::Transfer(bool send,
                                  char* buf,
                                  size_t n,
                                  const Deadline& deadline) {
  if (aborted())
    return Fail(ClosedError());
  HANDLE event = (send ? write_event_ : read_event_).get();
  ResetEvent(event);
  WSAOVERLAPPED ov{};
  ov.hEvent = event;
  WSABUF wsabuf{static_cast<ULONG>(std::min(n, kSocketChunk)), buf};
  DWORD flags = 0;
  const int rc =
      send ? WSASend(sock_.get(), &wsabuf, 1, nullptr, 0, &ov, nullptr)
           : WSARecv(sock_.get(), &wsabuf, 1, nullptr, &flags, &ov, nullptr);
  if (rc == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    if (code != WSA_IO_PENDING) {
      if (aborted())
        return Fail(ClosedError());
      return Fail(WsaError(send ? "write" : "read", code));
    }
  }
  const HANDLE waits[2] = {event, abort_event_.get()};
  const DWORD w = WaitForMultipleObjects(2, waits, FALSE, WaitMs(deadline));
  // Any result other than the operation's own event, meaning abort, deadline or a failed wait,
  // cancels just this operation.
  if (w != WAIT_OBJECT_0)
    CancelIoEx(reinterpret_cast<HANDLE>(sock_.get()), &ov);
  // Always wait for the end of the operation: it uses `ov` and `buf`.
  DWORD done = 0;
  // The blocking wait returns once completion or cancellation lands; for a failure, the abort flag
  // and then the wait result decide which error is returned.
  if (!WSAGetOverlappedResult(sock_.get(), &ov, &done, TRUE, &flags)) {
    const int code = WSAGetLastError();
    if (aborted())
      return Fail(ClosedError());
    if (w == WAIT_TIMEOUT)
      return Fail(TimeoutError());
    return Fail(WsaError(send ? "write" : "read", code));
  }
  // A completed send of zero bytes counts as a reset; a zero-byte receive is returned to the
  // caller as 0.
  if (send && done == 0)
    return Fail(WsaError("write", WSAECONNRESET));
  return static_cast<size_t>(done);
}

}  // namespace stelvik::platform
