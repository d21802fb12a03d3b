/*
 * Runs a TLS client session with Schannel over a SocketIo. Handshake must come first: it sets up
 * the context in ctx_, checks the server's certificate chain and host name against the system's
 * store, and fills sizes_, which Write needs. Read decrypts records from in_ into plain_ and hands
 * them out in pieces. Write splits data into records in out_, encrypts them and sends them. Bytes
 * read ahead before the handshake, and any left after it, pass through in_. Read and Write share
 * mu_ only around the Schannel calls.
 */
#include "platform/network/tls_windows.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"

#include <wincrypt.h>

namespace stelvik::platform {
namespace {

// Output tokens that Schannel allocates; freed when the scope ends.
struct ContextBuffer {
  // The pointer starts null; because kIscFlags asks Schannel to allocate memory, Schannel fills it
  // with the token, and the destructor frees it. Copying is deleted so no token is freed twice.
  SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
  ContextBuffer() = default;
  ContextBuffer(const ContextBuffer&) = delete;
  ContextBuffer& operator=(const ContextBuffer&) = delete;
  ~ContextBuffer() {
    if (buffer.pvBuffer != nullptr)
      FreeContextBuffer(buffer.pvBuffer);
  }
};

// Schannel's and the certificate checks' codes are HRESULTs: where the
// system has no text for one, it is shown in hex, as it is documented.
Error SecurityError(std::string_view what, uint32_t code) {
  // When the system has no text for a code, the text ends in "error <decimal>"; only that suffix
  // is swapped, e.g. "error 255" becomes "error 0xff", and the code is kept.
  Error e = SystemError(what, code);
  const std::string decimal = Format("error %d", code);
  if (!e.Text().ends_with(decimal))
    return e;
  std::string text = e.Text();
  text.replace(text.size() - decimal.size(), decimal.size(),
               Format("error 0x%x", code));
  return Error::Os(std::move(text), code);
}

// SECURITY_STATUS is signed, so the cast makes a negative status print as its hex bits, e.g. -1 as
// 0xffffffff, not as a negative decimal.
Error SecurityError(std::string_view what, SECURITY_STATUS status) {
  return SecurityError(what, static_cast<uint32_t>(status));
}

// ISC_REQ_MANUAL_CRED_VALIDATION matches the credentials' manual validation flag, so Schannel
// leaves the certificate to VerifyCertificate. ISC_REQ_STREAM asks for the stream sizes that Write
// and Read work with.
constexpr ULONG kIscFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                            ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                            ISC_REQ_MANUAL_CRED_VALIDATION;

}  // namespace

Status Tls::SendToken(SocketIo& io,
                      const SecBuffer& token,
                      const Deadline& deadline) {
  // A step can produce no output token; then nothing is sent and the step succeeds.
  if (token.pvBuffer == nullptr || token.cbBuffer == 0)
    return {};
  return io.SendAll(static_cast<const char*>(token.pvBuffer), token.cbBuffer,
                    deadline);
}

Status Tls::Handshake(SocketIo& io,
                      const std::string& host,
                      std::string received,
                      const Deadline& deadline) {
  // Bytes already read from the socket are fed to Schannel before the socket is read again.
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
    // The first call has no input and should produce the client's opening token. Any other status
    // than SEC_I_CONTINUE_NEEDED, SEC_E_OK included, fails here.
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
    // Schannel turns the EMPTY buffer into SECBUFFER_EXTRA when part of in_ was not consumed; its
    // count gives how many bytes at the end remain.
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
    // in_ is kept whole; more bytes are appended and the same input is offered again.
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      need_input = true;
      continue;
    }
    // Sent also with a failure: it may carry the alert that explains it.
    Status sent = SendToken(io, out.buffer, deadline);
    if (FAILED(status))
      return Fail(SecurityError("TLS handshake", status));
    RETURN_IF_ERROR(sent, "TLS handshake");
    // need_input stays false, so the same in_ is offered again without a read.
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The server asked for a client certificate; go on without one, with
      // the same input.
      need_input = false;
      continue;
    }
    // Example: in_ holds 1000 bytes and EXTRA reports 200; the first 800 are erased, leaving the
    // unconsumed tail.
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
    // Leftover bytes may already hold the server's next message, so the socket is read only when
    // in_ is empty. After SEC_E_OK, any leftover stays in in_ for Read.
    need_input = in_.empty();
  }

  CtxtHandle ctx = ctx_.get();
  // cbHeader, cbTrailer and cbMaximumMessage set how Write lays out and splits its records.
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
  // OR matching: the chain passes if it allows any one of the three usages.
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 3;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  UniqueCertChain chain;
  // The certificate's own store is searched as well, so intermediates that the server sent can
  // complete the chain.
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
  // FALSE means only that the check could not run; the verdict is in result.dwError.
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
    // Example: plain_ holds 1000 bytes at position 0 and n is 300; 300 bytes are returned and the
    // next call serves the next 300 without touching the socket.
    if (plain_pos_ < plain_.size()) {
      const size_t k = std::min(n, plain_.size() - plain_pos_);
      std::memcpy(buf, plain_.data() + plain_pos_, k);
      plain_pos_ += k;
      return k;
    }
    // eof_ stays set, so every later Read returns 0.
    if (eof_)
      return 0;
    if (need_input) {
      char chunk[16 * 1024 + 512];
      ASSIGN_OR_RETURN(size_t got, io.Recv(chunk, sizeof(chunk), deadline));
      // A TCP close without close_notify also ends in 0.
      if (got == 0)
        return 0;
      in_.append(chunk, got);
    }
    // Decryption happens in place: Schannel turns the three EMPTY buffers into the record's
    // header, data, trailer and any extra.
    SecBuffer bufs[4] = {
        {static_cast<ULONG>(in_.size()), SECBUFFER_DATA, in_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    SECURITY_STATUS status;
    {
      // Only the Schannel call is under the lock; the socket read stays outside it, so a blocked
      // read does not hold up Write.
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
    // A record without data leaves plain_ empty, and the loop moves on to the next record.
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
    // in_ may still hold a whole further record, so it is decrypted before the socket is read.
    need_input = in_.empty();
  }
}

Status Tls::Write(SocketIo& io,
                  std::string_view data,
                  const Deadline& deadline) {
  while (!data.empty()) {
    // Example: with cbMaximumMessage 16384, 40000 bytes go out as records of 16384, 16384 and
    // 7232.
    const size_t n = std::min<size_t>(data.size(), sizes_.cbMaximumMessage);
    // out_ holds header, payload and trailer next to each other, as the buffers below point into
    // it.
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
    // The counts EncryptMessage wrote back into the buffers are sent, not out_.size(), as the
    // trailer can come out shorter than cbTrailer.
    RETURN_IF_ERROR(io.SendAll(
        out_.data(), bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer,
        deadline));
    data.remove_prefix(n);
  }
  return {};
}

}  // namespace stelvik::platform
