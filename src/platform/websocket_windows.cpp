// The WebSocket client on Winsock, with Schannel for TLS. The system's HTTP
// client has a WebSocket API, but Wine's (the test bed) falls short where
// the channel needs it: closing its handles does not end a blocked
// receive, a ping between the fragments of a message fails the receive,
// and its pongs drop the ping's payload. So the protocol (RFC 6455, client
// side) runs on a socket of our own: its texts and frames come from the
// portable units in net/, and this file moves their bytes (Winsock, the
// proxy tunnel, Schannel and the certificate check).
#include "platform/websocket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "net/http_head.h"
#include "net/websocket_frame.h"
#include "net/websocket_handshake.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/unique_handle.h"
#include "platform/win.h"

// After platform/win.h, which sets the Windows version first.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

namespace stelvik::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Socket reads and frame writes go in pieces of this size.
constexpr size_t kChunk = 64 * 1024;
// A handshake answer's status line and headers; real ones are far smaller.
constexpr size_t kMaxHeaderBlock = 64 * 1024;
// Idle time before the first keep-alive probe and between probes, as for
// the HTTP client.
constexpr ULONG kKeepAliveMs = 30'000;

struct SocketTraits {
  using Type = SOCKET;
  static Type Empty() { return INVALID_SOCKET; }
  static bool IsValid(Type s) { return s != INVALID_SOCKET; }
  static void Close(Type s) { closesocket(s); }
};
using UniqueSocket = UniqueHandle<SocketTraits>;

struct CredTraits {
  using Type = CredHandle;
  static Type Empty() {
    CredHandle h;
    SecInvalidateHandle(&h);
    return h;
  }
  static bool IsValid(Type h) { return SecIsValidHandle(&h); }
  static void Close(Type h) { FreeCredentialsHandle(&h); }
};
using UniqueCred = UniqueHandle<CredTraits>;

struct SecContextTraits {
  using Type = CtxtHandle;
  static Type Empty() {
    CtxtHandle h;
    SecInvalidateHandle(&h);
    return h;
  }
  static bool IsValid(Type h) { return SecIsValidHandle(&h); }
  static void Close(Type h) { DeleteSecurityContext(&h); }
};
using UniqueSecContext = UniqueHandle<SecContextTraits>;

struct CertContextTraits {
  using Type = PCCERT_CONTEXT;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { CertFreeCertificateContext(h); }
};
using UniqueCertContext = UniqueHandle<CertContextTraits>;

struct CertChainTraits {
  using Type = PCCERT_CHAIN_CONTEXT;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { CertFreeCertificateChain(h); }
};
using UniqueCertChain = UniqueHandle<CertChainTraits>;

// Output tokens that Schannel allocates; freed when the scope ends.
struct ContextBuffer {
  SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
  ContextBuffer() = default;
  ContextBuffer(const ContextBuffer&) = delete;
  ContextBuffer& operator=(const ContextBuffer&) = delete;
  ~ContextBuffer() {
    if (buffer.pvBuffer != nullptr)
      FreeContextBuffer(buffer.pvBuffer);
  }
};

Error ClosedError() {
  return Error("use of closed network connection", ErrorKind::kCancelled);
}

Error WsaError(std::string_view what, int code) {
  return SystemError(what, static_cast<DWORD>(code));
}

// Schannel's and the certificate checks' codes are HRESULTs: where the
// system has no text for one, it is shown in hex, as it is documented.
Error SecurityError(std::string_view what, uint32_t code) {
  Error e = SystemError(what, code);
  const std::string decimal = Format("error %d", code);
  if (!e.Text().ends_with(decimal))
    return e;
  std::string text = e.Text();
  text.replace(text.size() - decimal.size(), decimal.size(),
               Format("error 0x%x", code));
  return Error::Os(std::move(text), code);
}

Error SecurityError(std::string_view what, SECURITY_STATUS status) {
  return SecurityError(what, static_cast<uint32_t>(status));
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

// The Sec-WebSocket-Accept value that answers `key`: Base64 of the SHA-1
// of the key and the protocol's GUID.
Result<std::string> AcceptValue(std::string_view key) {
  const std::string input = net::AcceptHashInput(key);
  UniqueBcryptAlg alg;
  NTSTATUS s =
      BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_SHA1_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(s)) {
    return Fail(Error::Os(
        Format("open SHA-1 provider: status %x", static_cast<uint32_t>(s)),
        static_cast<uint32_t>(s)));
  }
  UniqueBcryptHash hash;
  s = BCryptCreateHash(alg.get(), hash.put(), nullptr, 0, nullptr, 0, 0);
  std::array<uint8_t, 20> digest{};
  if (BCRYPT_SUCCESS(s)) {
    s = BCryptHashData(
        hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(input.data())),
        static_cast<ULONG>(input.size()), 0);
  }
  if (BCRYPT_SUCCESS(s))
    s = BCryptFinishHash(hash.get(), digest.data(), digest.size(), 0);
  if (!BCRYPT_SUCCESS(s)) {
    return Fail(Error::Os(Format("SHA-1: status %x", static_cast<uint32_t>(s)),
                          static_cast<uint32_t>(s)));
  }
  return Base64Encode(digest);
}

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

  Status SendAll(const char* p, size_t n, const Deadline& deadline) {
    while (n > 0) {
      ASSIGN_OR_RETURN(size_t sent, Transfer(true, const_cast<char*>(p),
                                             std::min(n, kChunk), deadline));
      p += sent;
      n -= sent;
    }
    return {};
  }

  // Shuts the connection down and cancels the I/O in progress; later calls
  // fail at once. Safe from any thread, more than once.
  void Abort() {
    if (aborted_.exchange(true))
      return;
    SetEvent(abort_event_.get());
    // Shut down first: a read that starts after this fails at once, and one
    // already waiting is ended by the cancellation (Wine's blocking reads
    // do not notice a shutdown by themselves).
    shutdown(sock_.get(), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(sock_.get()), nullptr);
  }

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

DWORD WaitMs(const Deadline& deadline) {
  if (!deadline)
    return INFINITE;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0)
    return 0;
  return static_cast<DWORD>(std::min<int64_t>(left.count(), INFINITE - 1));
}

Error TimeoutError() {
  return Error("i/o timeout", ErrorKind::kTimeout);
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
    if (code != WSAEWOULDBLOCK)
      return Fail(WsaError("connect", code));
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    FD_SET(s.get(), &failed);
    const DWORD ms = WaitMs(deadline);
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
  Status last = Fail("no addresses");
  for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    last = ConnectOne(ai, deadline);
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
  WSABUF wsabuf{static_cast<ULONG>(std::min(n, kChunk)), buf};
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
  if (w != WAIT_OBJECT_0)
    CancelIoEx(reinterpret_cast<HANDLE>(sock_.get()), &ov);
  // Always wait for the end of the operation: it uses `ov` and `buf`.
  DWORD done = 0;
  if (!WSAGetOverlappedResult(sock_.get(), &ov, &done, TRUE, &flags)) {
    const int code = WSAGetLastError();
    if (aborted())
      return Fail(ClosedError());
    if (w == WAIT_TIMEOUT)
      return Fail(TimeoutError());
    return Fail(WsaError(send ? "write" : "read", code));
  }
  if (send && done == 0)
    return Fail(WsaError("write", WSAECONNRESET));
  return static_cast<size_t>(done);
}

// TLS over a SocketIo with Schannel. The context takes one call at a time,
// so encryption (writer) and decryption (reader) share a lock; the socket
// I/O itself runs outside it.
class Tls {
 public:
  // The client handshake and the check of the server's certificate against
  // the system's trust store for `host`. `received` holds bytes that were
  // already read from the socket.
  Status Handshake(SocketIo& io,
                   const std::string& host,
                   std::string received,
                   const Deadline& deadline);

  // Reads decrypted bytes; 0 when the peer closed the connection.
  Result<size_t> Read(SocketIo& io,
                      char* buf,
                      size_t n,
                      const Deadline& deadline);

  // Encrypts and sends all of `data`. Writers must be serialised.
  Status Write(SocketIo& io, std::string_view data, const Deadline& deadline);

 private:
  Status VerifyCertificate(const std::string& host);
  Status SendToken(SocketIo& io,
                   const SecBuffer& token,
                   const Deadline& deadline);

  UniqueCred cred_;
  UniqueSecContext ctx_;
  SecPkgContext_StreamSizes sizes_{};
  std::mutex mu_;
  std::string in_;  // received, not yet decrypted
  std::string plain_;
  size_t plain_pos_ = 0;
  bool eof_ = false;
  std::string out_;  // the writer's record buffer
};

constexpr ULONG kIscFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                            ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                            ISC_REQ_MANUAL_CRED_VALIDATION;

Status Tls::SendToken(SocketIo& io,
                      const SecBuffer& token,
                      const Deadline& deadline) {
  if (token.pvBuffer == nullptr || token.cbBuffer == 0)
    return {};
  return io.SendAll(static_cast<const char*>(token.pvBuffer), token.cbBuffer,
                    deadline);
}

Status Tls::Handshake(SocketIo& io,
                      const std::string& host,
                      std::string received,
                      const Deadline& deadline) {
  in_ = std::move(received);
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  // The certificate is checked below, against the system's store, the way
  // the agent's HTTP client has it checked.
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS |
                 SCH_USE_STRONG_CRYPTO;
  TimeStamp expiry;
  SECURITY_STATUS status = AcquireCredentialsHandleW(
      nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
      nullptr, &cred, nullptr, nullptr, cred_.put(), &expiry);
  if (status != SEC_E_OK)
    return Fail(SecurityError("TLS credentials", status));

  std::wstring target = Wide(host);
  CredHandle cred_handle = cred_.get();
  ULONG attrs = 0;
  {
    ContextBuffer out;
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out.buffer};
    status = InitializeSecurityContextW(&cred_handle, nullptr, target.data(),
                                        kIscFlags, 0, 0, nullptr, 0, ctx_.put(),
                                        &out_desc, &attrs, &expiry);
    if (status != SEC_I_CONTINUE_NEEDED)
      return Fail(SecurityError("TLS handshake", status));
    RETURN_IF_ERROR(SendToken(io, out.buffer, deadline), "TLS handshake");
  }

  bool need_input = in_.empty();
  for (;;) {
    if (need_input) {
      char buf[16 * 1024];
      ASSIGN_OR_RETURN(size_t n, io.Recv(buf, sizeof(buf), deadline),
                       "TLS handshake");
      if (n == 0)
        return Fail("TLS handshake: connection closed by the server");
      in_.append(buf, n);
    }
    SecBuffer in_bufs[2] = {
        {static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_bufs};
    ContextBuffer out;
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out.buffer};
    CtxtHandle ctx = ctx_.get();
    status = InitializeSecurityContextW(&cred_handle, &ctx, target.data(),
                                        kIscFlags, 0, 0, &in_desc, 0, &ctx,
                                        &out_desc, &attrs, &expiry);
    // Schannel keeps the handle it was given; should it not, own the new one.
    if (ctx.dwLower != ctx_.get().dwLower ||
        ctx.dwUpper != ctx_.get().dwUpper) {
      (void)ctx_.release();
      ctx_.reset(ctx);
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      need_input = true;
      continue;
    }
    // Sent also with a failure: it may carry the alert that explains it.
    Status sent = SendToken(io, out.buffer, deadline);
    if (FAILED(status))
      return Fail(SecurityError("TLS handshake", status));
    RETURN_IF_ERROR(sent, "TLS handshake");
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The server asked for a client certificate; go on without one, with
      // the same input.
      need_input = false;
      continue;
    }
    if (in_bufs[1].BufferType == SECBUFFER_EXTRA) {
      in_.erase(0, in_.size() - in_bufs[1].cbBuffer);
    } else {
      in_.clear();
    }
    if (status == SEC_E_OK)
      break;
    if (status != SEC_I_CONTINUE_NEEDED) {
      return Fail(SecurityError("TLS handshake", status));
    }
    need_input = in_.empty();
  }

  CtxtHandle ctx = ctx_.get();
  status = QueryContextAttributesW(&ctx, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != SEC_E_OK)
    return Fail(SecurityError("TLS stream sizes", status));
  return VerifyCertificate(host);
}

Status Tls::VerifyCertificate(const std::string& host) {
  UniqueCertContext cert;
  CtxtHandle ctx = ctx_.get();
  SECURITY_STATUS status = QueryContextAttributesW(
      &ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, cert.put());
  if (status != SEC_E_OK)
    return Fail(SecurityError("server certificate", status));

  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH),
                    const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                    const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof(chain_para);
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 3;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  UniqueCertChain chain;
  if (!CertGetCertificateChain(nullptr, cert.get(), nullptr,
                               cert.get()->hCertStore, &chain_para, 0, nullptr,
                               chain.put())) {
    return Fail(LastError("certificate chain"));
  }
  std::wstring name = Wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof(result);
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(),
                                        &policy, &result)) {
    return Fail(LastError("certificate check"));
  }
  if (result.dwError != 0) {
    return Fail(SecurityError(Format("certificate of %s not accepted", host),
                              static_cast<uint32_t>(result.dwError)));
  }
  return {};
}

Result<size_t> Tls::Read(SocketIo& io,
                         char* buf,
                         size_t n,
                         const Deadline& deadline) {
  bool need_input = in_.empty();
  for (;;) {
    if (plain_pos_ < plain_.size()) {
      const size_t k = std::min(n, plain_.size() - plain_pos_);
      std::memcpy(buf, plain_.data() + plain_pos_, k);
      plain_pos_ += k;
      return k;
    }
    if (eof_)
      return 0;
    if (need_input) {
      char chunk[16 * 1024 + 512];
      ASSIGN_OR_RETURN(size_t got, io.Recv(chunk, sizeof(chunk), deadline));
      if (got == 0)
        return 0;
      in_.append(chunk, got);
    }
    SecBuffer bufs[4] = {
        {static_cast<ULONG>(in_.size()), SECBUFFER_DATA, in_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    SECURITY_STATUS status;
    {
      std::lock_guard lock(mu_);
      CtxtHandle ctx = ctx_.get();
      status = DecryptMessage(&ctx, &desc, 0, nullptr);
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      need_input = true;
      continue;
    }
    if (status == SEC_I_CONTEXT_EXPIRED) {  // the server's close_notify
      eof_ = true;
      return 0;
    }
    if (status == SEC_I_RENEGOTIATE) {
      return Fail(SecurityError("TLS renegotiation is not supported", status));
    }
    if (status != SEC_E_OK)
      return Fail(SecurityError("TLS decrypt", status));
    plain_.clear();
    plain_pos_ = 0;
    size_t extra = 0;
    for (const SecBuffer& b : bufs) {
      if (b.BufferType == SECBUFFER_DATA && b.pvBuffer != nullptr) {
        plain_.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      } else if (b.BufferType == SECBUFFER_EXTRA) {
        extra = b.cbBuffer;
      }
    }
    // The decrypted data lies inside in_, so it is copied out first.
    in_.erase(0, in_.size() - extra);
    need_input = in_.empty();
  }
}

Status Tls::Write(SocketIo& io,
                  std::string_view data,
                  const Deadline& deadline) {
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), sizes_.cbMaximumMessage);
    out_.resize(sizes_.cbHeader + n + sizes_.cbTrailer);
    std::memcpy(out_.data() + sizes_.cbHeader, data.data(), n);
    SecBuffer bufs[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, out_.data()},
        {static_cast<ULONG>(n), SECBUFFER_DATA, out_.data() + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER,
         out_.data() + sizes_.cbHeader + n},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    SECURITY_STATUS status;
    {
      std::lock_guard lock(mu_);
      CtxtHandle ctx = ctx_.get();
      status = EncryptMessage(&ctx, 0, &desc, 0);
    }
    if (status != SEC_E_OK)
      return Fail(SecurityError("TLS encrypt", status));
    RETURN_IF_ERROR(io.SendAll(
        out_.data(), bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer,
        deadline));
    data.remove_prefix(n);
  }
  return {};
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
    // The proxy's URL may hold a password: it stays out of the error.
    if (!parsed && parsed.error().Is(ErrorKind::kParse))
      return Fail("invalid proxy URL in the environment", ErrorKind::kParse);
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
  const Deadline deadline = Clock::now() + handshake_timeout;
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
