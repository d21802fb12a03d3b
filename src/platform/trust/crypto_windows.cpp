/*
 * Implements crypto.h on the Windows CNG (BCrypt) API. Each call opens its own algorithm provider
 * and its own hash or key object, held by unique handles that close them on every return. Failures
 * carry the NTSTATUS, worded through NtError. Hashing and random generation feed inputs longer
 * than a ULONG in pieces. AES-GCM refuses such inputs, since each message is handled by one BCrypt
 * call. Sha512Stream keeps its handles in a heap-allocated State, and Finish consumes it.
 */
#include "platform/trust/crypto.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "base/format.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"

namespace stelvik::platform {
namespace {

// From ntstatus.h, which clashes with <windows.h> unless included with care.
constexpr NTSTATUS kStatusAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// NTSTATUS texts live in ntdll's message table, not the system's.
Error NtError(std::string_view what,
              NTSTATUS status,
              ErrorKind kind = ErrorKind::kNone) {
  // SystemError looks the code up in ntdll's message table. Its text is kept, and the error is
  // rebuilt as an OS error that carries the raw status and the caller's kind.
  const Error e = SystemError(what, static_cast<DWORD>(status),
                              GetModuleHandleW(L"ntdll.dll"));
  return Error::Os(e.Text(), static_cast<uint32_t>(status), kind);
}

// Narrows to BCrypt's ULONG with no check. Callers keep `n` in range, either by chunking or
// through the size checks in the seal and open functions.
ULONG Size(size_t n) {
  return static_cast<ULONG>(n);
}

PUCHAR Bytes(const void* p) {
  // BCrypt takes input buffers through non-const pointers; it does not
  // write to them.
  return static_cast<PUCHAR>(const_cast<void*>(p));
}

// An AES key in GCM mode; the key bytes are copied into the key object.
Status OpenGcmKey(std::span<const uint8_t> key,
                  std::span<const uint8_t> nonce,
                  UniqueBcryptAlg& alg,
                  UniqueBcryptKey& handle) {
  // 16, 24 and 32 bytes give AES-128, AES-192 and AES-256. BCrypt picks the variant from the
  // length passed to BCryptGenerateSymmetricKey.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Fail(Format("invalid AES key size %d", key.size()));
  }
  if (nonce.size() != kGcmNonceSize) {
    return Fail(Format("invalid GCM nonce size %d", nonce.size()));
  }
  // Both handles belong to the caller, so the provider stays open for as long as the key made from
  // it.
  NTSTATUS s =
      BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_AES_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(s))
    return Fail(NtError("open AES provider", s));
  // The sizeof of the wide-string literal includes its terminating null.
  s = BCryptSetProperty(alg.get(), BCRYPT_CHAINING_MODE,
                        Bytes(BCRYPT_CHAIN_MODE_GCM),
                        sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
  if (!BCRYPT_SUCCESS(s))
    return Fail(NtError("select GCM mode", s));
  s = BCryptGenerateSymmetricKey(alg.get(), handle.put(), nullptr, 0,
                                 Bytes(key.data()), Size(key.size()), 0);
  if (!BCRYPT_SUCCESS(s))
    return Fail(NtError("set up AES key", s));
  return {};
}

// The nonce and the tag are referenced, not copied. Both must stay alive until the encrypt or
// decrypt call that takes `info` returns.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO GcmInfo(std::span<const uint8_t> nonce,
                                              uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // Zeroes the structure and sets its size and version, so the additional-data and MAC-context
  // fields stay empty.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = Bytes(nonce.data());
  info.cbNonce = Size(nonce.size());
  info.pbTag = tag;
  info.cbTag = Size(kGcmTagSize);
  return info;
}

// The digest of `data` with a hash `algorithm` whose digest is N bytes.
template <size_t N>
Result<std::array<uint8_t, N>> Digest(LPCWSTR algorithm,
                                      std::string_view name,
                                      std::string_view data) {
  UniqueBcryptAlg alg;
  NTSTATUS s = BCryptOpenAlgorithmProvider(alg.put(), algorithm, nullptr, 0);
  if (!BCRYPT_SUCCESS(s))
    return Fail(NtError(Format("open %s provider", name), s));
  UniqueBcryptHash hash;
  s = BCryptCreateHash(alg.get(), hash.put(), nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(s))
    return Fail(NtError(Format("create %s hash", name), s));
  // BCryptHashData takes a 32-bit length, hence the pieces. An empty `data` hashes nothing and
  // yields the digest of empty input.
  while (!data.empty()) {
    const size_t n =
        std::min<size_t>(data.size(), std::numeric_limits<ULONG>::max());
    s = BCryptHashData(hash.get(), Bytes(data.data()), Size(n), 0);
    if (!BCRYPT_SUCCESS(s))
      return Fail(NtError("hash data", s));
    data.remove_prefix(n);
  }
  // N must match the algorithm's digest length, since BCryptFinishHash requires the exact size.
  std::array<uint8_t, N> digest;
  s = BCryptFinishHash(hash.get(), digest.data(), Size(digest.size()), 0);
  if (!BCRYPT_SUCCESS(s))
    return Fail(NtError(Format("finish %s hash", name), s));
  return digest;
}

}  // namespace

Result<std::array<uint8_t, 32>> Sha256(std::string_view data) {
  return Digest<32>(BCRYPT_SHA256_ALGORITHM, "SHA-256", data);
}

Result<std::array<uint8_t, 20>> Sha1(std::string_view data) {
  return Digest<20>(BCRYPT_SHA1_ALGORITHM, "SHA-1", data);
}

// Kept on the heap, so a move transfers only the pointer. A moved-from stream has a null state_,
// which Update and Finish treat as finished.
struct Sha512Stream::State {
  UniqueBcryptAlg alg;
  UniqueBcryptHash hash;
};

Sha512Stream::Sha512Stream(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
Sha512Stream::Sha512Stream(Sha512Stream&&) noexcept = default;
Sha512Stream& Sha512Stream::operator=(Sha512Stream&&) noexcept = default;
Sha512Stream::~Sha512Stream() = default;

Result<Sha512Stream> Sha512Stream::Start() {
  // Any early return drops `state`, closing whichever handles were already opened.
  auto state = std::make_unique<State>();
  NTSTATUS s = BCryptOpenAlgorithmProvider(state->alg.put(),
                                           BCRYPT_SHA512_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(s))
    return Fail(NtError("open SHA-512 provider", s));
  s = BCryptCreateHash(state->alg.get(), state->hash.put(), nullptr, 0, nullptr,
                       0, 0);
  if (!BCRYPT_SUCCESS(s))
    return Fail(NtError("create SHA-512 hash", s));
  return Sha512Stream(std::move(state));
}

Status Sha512Stream::Update(std::span<const uint8_t> data) {
  if (!state_ || !state_->hash)
    return Fail("SHA-512 stream already finished");
  while (!data.empty()) {
    const size_t n =
        std::min<size_t>(data.size(), std::numeric_limits<ULONG>::max());
    const NTSTATUS s =
        BCryptHashData(state_->hash.get(), Bytes(data.data()), Size(n), 0);
    if (!BCRYPT_SUCCESS(s))
      return Fail(NtError("hash data", s));
    data = data.subspan(n);
  }
  return {};
}

Result<std::array<uint8_t, kSha512Size>> Sha512Stream::Finish() {
  if (!state_ || !state_->hash)
    return Fail("SHA-512 stream already finished");
  std::array<uint8_t, kSha512Size> digest;
  const NTSTATUS s = BCryptFinishHash(state_->hash.get(), digest.data(),
                                      Size(digest.size()), 0);
  // The hash object is released even when finishing fails, so every Finish uses the stream up.
  state_->hash.reset();
  if (!BCRYPT_SUCCESS(s))
    return Fail(NtError("finish SHA-512 hash", s));
  return digest;
}

Result<std::string> AesGcmSeal(std::span<const uint8_t> key,
                               std::span<const uint8_t> nonce,
                               std::string_view plaintext) {
  UniqueBcryptAlg alg;
  UniqueBcryptKey handle;
  RETURN_IF_ERROR(OpenGcmKey(key, nonce, alg, handle));
  // The whole plaintext goes to a single BCryptEncrypt call with a ULONG length. Bounding size
  // plus tag also keeps the output size within a ULONG.
  if (plaintext.size() > std::numeric_limits<ULONG>::max() - kGcmTagSize) {
    return Fail("plaintext too large");
  }
  // Ciphertext first, then the tag, which BCrypt writes through info.pbTag. For a 5-byte
  // plaintext, `out` is 21 bytes with the tag at offset 5.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* tag = reinterpret_cast<uint8_t*>(out.data() + plaintext.size());
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = GcmInfo(nonce, tag);
  ULONG written = 0;
  const NTSTATUS s = BCryptEncrypt(handle.get(), Bytes(plaintext.data()),
                                   Size(plaintext.size()), &info, nullptr, 0,
                                   reinterpret_cast<PUCHAR>(out.data()),
                                   Size(plaintext.size()), &written, 0);
  if (!BCRYPT_SUCCESS(s))
    return Fail(NtError("AES-GCM seal", s));
  // GCM adds no padding, so the ciphertext is exactly as long as the plaintext.
  if (written != plaintext.size())
    return Fail("AES-GCM seal: short output");
  return out;
}

Result<std::string> AesGcmOpen(std::span<const uint8_t> key,
                               std::span<const uint8_t> nonce,
                               std::string_view sealed) {
  UniqueBcryptAlg alg;
  UniqueBcryptKey handle;
  RETURN_IF_ERROR(OpenGcmKey(key, nonce, alg, handle));
  // Treated as an authentication failure, the same as a mismatched tag, so callers see one kind
  // for any rejected input.
  if (sealed.size() < kGcmTagSize) {
    return Fail("AES-GCM open: input shorter than the tag",
                ErrorKind::kAuthFailed);
  }
  if (sealed.size() > std::numeric_limits<ULONG>::max()) {
    return Fail("ciphertext too large");
  }
  // For a 21-byte input, n is 5: bytes 0 to 4 are the ciphertext and bytes 5 to 20 are the tag.
  const size_t n = sealed.size() - kGcmTagSize;
  // The tag field is an in-out buffer for BCrypt; give it a copy.
  std::array<uint8_t, kGcmTagSize> tag;
  std::copy_n(sealed.data() + n, kGcmTagSize,
              reinterpret_cast<char*>(tag.data()));
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = GcmInfo(nonce, tag.data());
  std::string out(n, '\0');
  ULONG written = 0;
  const NTSTATUS s = BCryptDecrypt(
      handle.get(), Bytes(sealed.data()), Size(n), &info, nullptr, 0,
      reinterpret_cast<PUCHAR>(out.data()), Size(n), &written, 0);
  // Tested before the generic failure so that a mismatch keeps ErrorKind::kAuthFailed. The partly
  // filled `out` is not returned.
  if (s == kStatusAuthTagMismatch) {
    return Fail(NtError("AES-GCM open", s, ErrorKind::kAuthFailed));
  }
  if (!BCRYPT_SUCCESS(s))
    return Fail(NtError("AES-GCM open", s));
  if (written != n)
    return Fail("AES-GCM open: short output");
  return out;
}

Status RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n =
        std::min<size_t>(out.size(), std::numeric_limits<ULONG>::max());
    // With a null algorithm handle and BCRYPT_USE_SYSTEM_PREFERRED_RNG, the system's default
    // generator is used and no provider needs to be opened. An empty span makes no call.
    const NTSTATUS s = BCryptGenRandom(nullptr, out.data(), Size(n),
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(s))
      return Fail(NtError("read random bytes", s));
    out = out.subspan(n);
  }
  return {};
}

}  // namespace stelvik::platform
