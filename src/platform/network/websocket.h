// A WebSocket client connection for the command channel: ws and wss only,
// no subprotocols, extensions or extra headers, the proxy the agent names,
// certificates checked against the system's store. The protocol's texts
// and frames are net/websocket_handshake.h and net/websocket_frame.h; this
// layer moves their bytes over a socket, through TLS for wss.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/network/http.h"

namespace stelvik::platform {

// The limit on opening a connection: TCP connection, proxy tunnel, TLS
// and the upgrade request together.
inline constexpr std::chrono::milliseconds kWebSocketHandshakeTimeout{45'000};

// One open connection. ReadMessage and WriteText may run at the same time
// on two threads (one reader, one writer); Close may be called from any
// thread at any time, any number of times. The object must outlive every
// call in progress: destroy it only after all of them have returned.
// Virtual so that the channel's tests can use a scripted connection.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The payload of the next complete message, text or binary alike,
  // however it was fragmented, up to the connection's size limit (a longer
  // message fails the read with ErrorKind::kRange). Pings on the way are
  // answered with pongs and pongs are dropped. A close frame from the server is
  // answered with its status and fails the read (the text gives status and
  // reason); control frames are written from the reading thread, in turn
  // with WriteText. Also fails on a network or protocol failure and once
  // Close has been called (ErrorKind::kCancelled). After a failure the
  // connection is unusable.
  virtual Result<std::string> ReadMessage() = 0;

  // Sends `text` as one whole text message. Concurrent calls are sent one
  // after the other. Fails on a network failure, after the server's close
  // frame was answered, and once Close has been called
  // (ErrorKind::kCancelled).
  virtual Status WriteText(std::string_view text) = 0;

  // Closes the network connection without a closing handshake, ending a
  // ReadMessage or WriteText that is blocked in another thread.
  virtual void Close() = 0;
};

// Opens a connection to a "ws://" or "wss://" URL (another scheme or a
// malformed URL fails with ErrorKind::kParse), through the proxy that
// `settings` chooses for it (an HTTP CONNECT tunnel); the User-Agent is
// not sent. The opening after the name lookup (TCP connection, tunnel, TLS,
// upgrade request) fails with ErrorKind::kTimeout when it takes longer
// than `handshake_timeout`; afterwards reads and writes have no time
// limit, and TCP keep-alive watches the connection. Errors from the system
// keep its code (Winsock, Schannel or certificate check).
// `max_message_size` bounds one received message, all its fragments
// together.
Result<std::unique_ptr<WebSocket>> OpenWebSocket(
    std::string_view url,
    const NetworkSettings& settings,
    std::chrono::milliseconds handshake_timeout = kWebSocketHandshakeTimeout,
    uint64_t max_message_size = UINT64_MAX);

}  // namespace stelvik::platform
