// The WebSocket client on a socket of our own. The system's HTTP client has
// a WebSocket API, but Wine's (the test bed) falls short where the channel
// needs it: closing its handles does not end a blocked receive, a ping
// between the fragments of a message fails the receive, and its pongs drop
// the ping's payload. So the protocol (RFC 6455, client side) runs here:
// its texts and frames come from the portable units in net/, the bytes go
// over a TCP connection (socket_windows), through a proxy's tunnel when one
// is chosen, and through TLS for wss (tls_windows).
#include "platform/network/websocket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "net/http_head.h"
#include "net/websocket_frame.h"
#include "net/websocket_handshake.h"
#include "platform/network/http.h"
#include "platform/network/socket_windows.h"
#include "platform/network/tls_windows.h"
#include "platform/trust/crypto.h"

namespace stelvik::platform {
namespace {

// Frames are written, and read into their place, in pieces of this size.
constexpr size_t kChunk = kSocketChunk;
// A handshake answer's status line and headers; real ones are far smaller.
constexpr size_t kMaxHeaderBlock = 64 * 1024;

// The Sec-WebSocket-Accept value that answers `key`: Base64 of the SHA-1
// of the key and the protocol's GUID.
Result<std::string> AcceptValue(std::string_view key) {
  ASSIGN_OR_RETURN(const auto digest, Sha1(net::AcceptHashInput(key)),
                   "websocket accept value");
  return Base64Encode(digest);
}

// The byte stream under the WebSocket frames: the socket, through TLS for
// wss, with bytes read ahead during the handshake served first.
class Stream {
 public:
  SocketIo& io() { return io_; }

  Status StartTls(const std::string& host, const Deadline& deadline) {
    tls_ = std::make_unique<Tls>();
    std::string received = std::move(pending_);
    pending_.clear();
    return tls_->Handshake(io_, host, std::move(received), deadline);
  }

  Result<size_t> Read(char* buf, size_t n, const Deadline& deadline) {
    if (!pending_.empty()) {
      const size_t k = std::min(n, pending_.size());
      std::memcpy(buf, pending_.data(), k);
      pending_.erase(0, k);
      return k;
    }
    if (tls_)
      return tls_->Read(io_, buf, n, deadline);
    return io_.Recv(buf, n, deadline);
  }

  Status Write(std::string_view data, const Deadline& deadline) {
    if (tls_)
      return tls_->Write(io_, data, deadline);
    return io_.SendAll(data.data(), data.size(), deadline);
  }

  // Reads an HTTP answer's head, up to and without the blank line; what
  // follows it stays for the next Read.
  Result<std::string> ReadHead(const Deadline& deadline) {
    std::string got;
    for (;;) {
      if (const std::optional<size_t> end = net::HeadEnd(got)) {
        pending_ = got.substr(*end);
        got.resize(*end - 2);
        return got;
      }
      if (got.size() > kMaxHeaderBlock)
        return Fail("HTTP answer head too long");
      char buf[4096];
      ASSIGN_OR_RETURN(size_t n, Read(buf, sizeof(buf), deadline));
      if (n == 0)
        return Fail("connection closed by the server before its answer");
      got.append(buf, n);
    }
  }

 private:
  SocketIo io_;
  std::unique_ptr<Tls> tls_;
  std::string pending_;
};

class WebSocketImpl final : public WebSocket {
 public:
  explicit WebSocketImpl(uint64_t max_message_size)
      : max_message_size_(max_message_size) {}
  Result<std::string> ReadMessage() override;
  Status WriteText(std::string_view text) override;
  void Close() override { stream_.io().Abort(); }

  Stream& stream() { return stream_; }

 private:
  Result<std::string> ReadNextMessage();
  Status ReadExact(void* dst, size_t n);
  Status WriteFrame(net::Opcode opcode, std::string_view payload);

  Stream stream_;
  const uint64_t max_message_size_;

  // Reader's state.
  std::string rbuf_;
  size_t rpos_ = 0;
  std::optional<Error> read_error_;

  // Writers' state, under write_mu_.
  std::mutex write_mu_;
  std::string wbuf_;
  std::optional<Error> write_error_;
};

Status WebSocketImpl::ReadExact(void* dst, size_t n) {
  char* out = static_cast<char*>(dst);
  while (n > 0) {
    if (rpos_ < rbuf_.size()) {
      const size_t k = std::min(n, rbuf_.size() - rpos_);
      std::memcpy(out, rbuf_.data() + rpos_, k);
      rpos_ += k;
      out += k;
      n -= k;
      continue;
    }
    size_t got = 0;
    if (n >= kChunk) {  // large payloads go straight to their place
      ASSIGN_OR_RETURN(got, stream_.Read(out, n, std::nullopt));
      out += got;
      n -= got;
    } else {
      rbuf_.resize(kChunk);
      rpos_ = 0;
      ASSIGN_OR_RETURN(got,
                       stream_.Read(rbuf_.data(), rbuf_.size(), std::nullopt));
      rbuf_.resize(got);
    }
    if (got == 0)
      return Fail("connection closed by the server");
  }
  return {};
}

Result<std::string> WebSocketImpl::ReadMessage() {
  if (stream_.io().aborted())
    return Fail(ClosedError());
  if (read_error_)
    return Fail(*read_error_);
  Result<std::string> message = ReadNextMessage();
  if (!message) {
    // Whatever a read that Close cut short saw, the cause is the Close.
    if (stream_.io().aborted())
      message = Fail(ClosedError());
    read_error_ = message.error();
  }
  return message;
}

Result<std::string> WebSocketImpl::ReadNextMessage() {
  std::string message;
  net::MessageAssembler assembler(max_message_size_);
  for (;;) {
    uint8_t head[net::kMaxFrameHeaderSize];
    RETURN_IF_ERROR(ReadExact(head, 2));
    ASSIGN_OR_RETURN(const size_t head_size,
                     net::FrameHeaderSize(head[0], head[1]));
    RETURN_IF_ERROR(ReadExact(head + 2, head_size - 2));
    ASSIGN_OR_RETURN(const net::FrameHeader frame,
                     net::DecodeFrameHeader({head, head_size}));
    ASSIGN_OR_RETURN(const net::FrameRole role,
                     assembler.Next(frame, message.size()));

    if (role == net::FrameRole::kControl) {
      char payload[net::kMaxControlPayload];
      RETURN_IF_ERROR(ReadExact(payload, frame.length));
      const std::string_view data(payload, frame.length);
      if (frame.opcode == net::kPing) {
        // A failed pong shows up as a failed read or write soon enough.
        (void)WriteFrame(net::kPong, data);
        continue;
      }
      if (frame.opcode == net::kPong)
        continue;
      // A close: answered as the protocol asks; the caller then closes the
      // connection.
      net::CloseFrame close = net::ReadCloseFrame(data);
      if (close.reply)
        (void)WriteFrame(net::kClose, *close.reply);
      return Fail(std::move(close.cause));
    }

    // Grown as the bytes arrive, so a huge announced length costs memory
    // only when the data is really sent.
    uint64_t length = frame.length;
    while (length > 0) {
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(length, 4 * kChunk));
      const size_t at = message.size();
      try {
        message.resize(at + n);
      } catch (const std::exception&) {  // bad_alloc or length_error
        return Fail(
            Format("message too large for memory (%d bytes so far)", at));
      }
      RETURN_IF_ERROR(ReadExact(message.data() + at, n));
      length -= n;
    }
    if (frame.fin)
      return message;
  }
}

Status WebSocketImpl::WriteText(std::string_view text) {
  return WriteFrame(net::kText, text);
}

Status WebSocketImpl::WriteFrame(net::Opcode opcode, std::string_view payload) {
  std::lock_guard lock(write_mu_);
  if (stream_.io().aborted())
    return Fail(ClosedError());
  // A frame cut off half way leaves the stream unusable.
  if (write_error_)
    return Fail(*write_error_);

  net::Mask mask;
  RETURN_IF_ERROR(RandomBytes(mask), "websocket mask");
  wbuf_.clear();
  net::AppendFrameHeader(wbuf_, opcode, payload.size(), mask);

  size_t offset = 0;
  Status sent;
  do {
    const size_t n = std::min(payload.size() - offset, kChunk);
    net::AppendMasked(wbuf_, payload.substr(offset, n), offset, mask);
    offset += n;
    sent = stream_.Write(wbuf_, std::nullopt);
    wbuf_.clear();
  } while (sent && offset < payload.size());
  if (!sent) {
    write_error_ = stream_.io().aborted() ? ClosedError() : sent.error();
    return Fail(*write_error_);
  }
  // Nothing may follow a close frame.
  if (opcode == net::kClose)
    write_error_ = Error("websocket closed by the server");
  return {};
}

// The opening handshake: the upgrade request and the check of its answer.
Status Upgrade(Stream& stream, const Url& url, const Deadline& deadline) {
  std::array<uint8_t, 16> nonce;
  RETURN_IF_ERROR(RandomBytes(nonce), "websocket key");
  const std::string key = Base64Encode(nonce);
  RETURN_IF_ERROR(stream.Write(
      net::UpgradeRequest(url.target, url.host, url.port, key), deadline));
  ASSIGN_OR_RETURN(std::string block, stream.ReadHead(deadline));
  ASSIGN_OR_RETURN(net::ResponseHead head, net::ParseResponseHead(block));
  // The status is looked at before the key's hash is worked out.
  if (head.status != 101)
    return net::CheckUpgradeAnswer(head, "");
  ASSIGN_OR_RETURN(std::string accept, AcceptValue(key));
  return net::CheckUpgradeAnswer(head, accept);
}

// A tunnel to `target` through an HTTP proxy (CONNECT), for ws and wss
// alike.
Status Tunnel(Stream& stream,
              const ProxyServer& proxy,
              const std::string& target,
              const Deadline& deadline) {
  RETURN_IF_ERROR(
      stream.Write(net::ConnectRequest(target, proxy.credentials), deadline));
  ASSIGN_OR_RETURN(std::string block, stream.ReadHead(deadline));
  ASSIGN_OR_RETURN(net::ResponseHead head, net::ParseResponseHead(block));
  if (head.status < 200 || head.status > 299) {
    return Fail(Format("proxy refused the tunnel: %s", head.status_line));
  }
  return {};
}

Status Open(WebSocketImpl& ws,
            std::string_view raw_url,
            const NetworkSettings& settings,
            const Deadline& deadline) {
  ASSIGN_OR_RETURN(Url url, ParseUrl(raw_url));
  if (url.scheme != "ws" && url.scheme != "wss") {
    return Fail(
        Format("bad scheme %q: only ws and wss are supported", url.scheme),
        ErrorKind::kParse);
  }
  const uint16_t port = url.PortOrDefault();
  if (port == 0)
    return Fail("invalid port 0", ErrorKind::kParse);
  Stream& stream = ws.stream();

  const std::optional<std::string> proxy_url =
      settings.proxy_for ? settings.proxy_for(raw_url) : std::nullopt;
  if (proxy_url) {
    Result<ProxyServer> parsed = ParseProxyServer(*proxy_url);
    // The proxy's URL may hold a password: it stays out of the error. It
    // comes from the environment or the machine's setting.
    if (!parsed && parsed.error().Is(ErrorKind::kParse))
      return Fail("invalid proxy URL", ErrorKind::kParse);
    if (!parsed)
      return Fail(parsed.error());
    const ProxyServer& proxy = *parsed;
    RETURN_IF_ERROR(stream.io().Connect(proxy.host, proxy.port, deadline),
                    "proxy");
    RETURN_IF_ERROR(
        Tunnel(stream, proxy, net::HostPort(url.host, port), deadline),
        Format("proxy %s", net::HostPort(proxy.host, proxy.port)));
  } else {
    RETURN_IF_ERROR(stream.io().Connect(url.host, port, deadline));
  }
  if (url.scheme == "wss")
    RETURN_IF_ERROR(stream.StartTls(url.host, deadline));
  return Upgrade(stream, url, deadline);
}

}  // namespace

Result<std::unique_ptr<WebSocket>> OpenWebSocket(
    std::string_view url,
    const NetworkSettings& settings,
    std::chrono::milliseconds handshake_timeout,
    uint64_t max_message_size) {
  auto ws = std::make_unique<WebSocketImpl>(max_message_size);
  const Deadline deadline = SteadyClock::now() + handshake_timeout;
  Status opened = Open(*ws, url, settings, deadline);
  if (!opened) {
    if (opened.error().Is(ErrorKind::kTimeout)) {
      return Fail(
          Error::Wrapped(Format("websocket handshake timed out after %d ms: %s",
                                static_cast<int64_t>(handshake_timeout.count()),
                                opened.error().Text()),
                         opened.error()));
    }
    return Fail(opened.error());
  }
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace stelvik::platform
