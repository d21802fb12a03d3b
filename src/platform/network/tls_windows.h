// TLS over a SocketIo with Schannel, the server's certificate checked
// against the system's trust store. Internal to the platform layer.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/network/socket_windows.h"

#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

namespace stelvik::platform {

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

}  // namespace stelvik::platform
