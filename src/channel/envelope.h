// The signed envelope of command-channel messages: the service's signing
// key (PEM, SubjectPublicKeyInfo) and the check of each received message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace stelvik {

// One PEM block (RFC 7468): its type label and its decoded content.
struct PemBlock {
  std::string type;
  std::vector<uint8_t> bytes;
};

// The first well-formed PEM block in `text`; text before it and blocks after
// it are not looked at. A block is well-formed when its BEGIN line (at the
// start of a line, spaces and tabs before it allowed) has a valid label, its
// END line carries the same label, and everything between is base64 with
// correct padding, white space anywhere. Nothing when no block qualifies.
std::optional<PemBlock> DecodePem(std::string_view text);

// A DER SubjectPublicKeyInfo, parsed without regard to the algorithm.
struct PublicKeyInfo {
  std::vector<uint8_t> algorithm;                  // contents octets of the OID
  std::optional<std::vector<uint8_t>> parameters;  // whole element, if any
  std::vector<uint8_t> key;  // BIT STRING contents after the unused-bits byte
  uint8_t unused_bits = 0;
};

// Parses strict DER: SEQUENCE { SEQUENCE { OID [, any] }, BIT STRING } with
// definite, minimally encoded lengths and nothing after any element. Fails
// (kind kParse) with a text saying what is wrong.
Result<PublicKeyInfo> ParseSubjectPublicKeyInfo(std::span<const uint8_t> der);

// Hexadecimal digits (either case, two per byte) to bytes. Fails (kind
// kParse) on an odd length or a byte that is not a digit.
Result<std::vector<uint8_t>> DecodeHex(std::string_view text);

using Ed25519PublicKey = std::array<uint8_t, 32>;

// The Ed25519 key in the first PEM block of `pem`. The error's text is the
// whole line to print: "Failed to decode PEM block containing public key"
// (no block, or not "PUBLIC KEY"), "Failed to parse public key: <why>"
// (malformed SubjectPublicKeyInfo, or an Ed25519 one with parameters or a key
// that is not 32 bytes), or "Not an Ed25519 public key" (another algorithm).
Result<Ed25519PublicKey> ParseSigningPublicKey(std::string_view pem);

// The service's signing key as a run of the channel holds it: loaded before
// the first connection, read by every message task.
class SigningKey {
 public:
  // Parses `pem` as ParseSigningPublicKey does and, on success, makes it
  // the key. Same errors; the key is left unchanged on one.
  Status Load(std::string_view pem);

  // The loaded key; nothing before a successful Load, and every check
  // with no key fails.
  std::optional<Ed25519PublicKey> Get() const;

 private:
  mutable std::mutex mu_;
  std::optional<Ed25519PublicKey> key_;
};

// Checks one received message: a JSON object with non-null "id", "cmd" and
// "data", and a hexadecimal "sig" that is a valid Ed25519 signature by
// `publicKey` over the other members in the signature form. Returns the
// object without "sig". Errors, in the order the checks run:
// "failed to unmarshal message: <why>", "id not found in message",
// "cmd not found in message", "data not found in message",
// "signature verification failed" (no "sig"), "sig not a string",
// "failed to decode sig: <why>", "failed to marshal message for
// verification: <why>", "signature verification failed".
Result<json::Object> ExtractMessage(std::string_view recvData,
                                    std::span<const uint8_t> publicKey);

}  // namespace stelvik
