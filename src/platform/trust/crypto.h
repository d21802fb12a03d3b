// Hashing, authenticated encryption and secure random bytes from the
// operating system's cryptography provider.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik::platform {

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// The SHA-256 digest of `data`. Fails only when the provider does.
Result<std::array<uint8_t, 32>> Sha256(std::string_view data);

// The SHA-1 digest of `data`, for protocols that fix it (the WebSocket
// handshake), never for security. Fails only when the provider does.
Result<std::array<uint8_t, 20>> Sha1(std::string_view data);

inline constexpr size_t kSha512Size = 64;

// SHA-512 of data given in pieces.
class Sha512Stream {
 public:
  Sha512Stream(Sha512Stream&&) noexcept;
  Sha512Stream& operator=(Sha512Stream&&) noexcept;
  ~Sha512Stream();

  // A new digest over no data yet. Fails only when the provider does.
  static Result<Sha512Stream> Start();

  Status Update(std::span<const uint8_t> data);

  // The digest of everything given; the stream is used up.
  Result<std::array<uint8_t, kSha512Size>> Finish();

 private:
  struct State;
  explicit Sha512Stream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// AES-GCM sealing without additional data: returns the ciphertext followed
// by the 16-byte tag. The key's length (16, 24 or 32 bytes) selects the AES
// variant; another length, or a nonce other than 12 bytes, fails.
Result<std::string> AesGcmSeal(std::span<const uint8_t> key,
                               std::span<const uint8_t> nonce,
                               std::string_view plaintext);

// Opens what AesGcmSeal made. Input shorter than the tag, or a tag that
// does not match (wrong key, nonce or altered byte), fails with
// ErrorKind::kAuthFailed; a bad key or nonce length as in AesGcmSeal.
Result<std::string> AesGcmOpen(std::span<const uint8_t> key,
                               std::span<const uint8_t> nonce,
                               std::string_view sealed);

// Fills `out` from the system's cryptographically secure random source.
Status RandomBytes(std::span<uint8_t> out);

}  // namespace stelvik::platform
