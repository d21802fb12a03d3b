// Authenticode signatures embedded in executables, as the system judges
// them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace stelvik::platform {

enum class SignatureState {
  kUnsigned,  // the file carries no signature
  kInvalid,   // it carries one that the system does not accept
  kValid,     // a chain to a trusted root, the file's digest intact
};

struct FileSignature {
  SignatureState state = SignatureState::kUnsigned;
  // The signing certificate's subject as X.500 text ("CN=..., O=...");
  // empty when unsigned, and when an invalid signature names no signer.
  std::string publisher;
  // Why the system does not accept it (kInvalid): its error text.
  std::string problem;
  // The public keys of the certificates that issued the signing one
  // (kValid): see Signer::issuer_keys.
  std::vector<std::string> issuer_keys;
};

// Who signed a file, read from its embedded signature.
struct Signer {
  // As FileSignature::publisher.
  std::string subject;
  // The SubjectPublicKeyInfo (DER bytes) of each certificate above the
  // signing one in the chain the system builds for it, the root included;
  // the signing certificate's own when it is its own issuer. Empty when no
  // chain above it could be found.
  std::vector<std::string> issuer_keys;
};

// The subject of the certificate that signed `path`, read from the file's
// embedded signature without judging it: a certificate that has expired
// since still names its publisher. Nothing when the file is not signed.
// Fails when the file cannot be read.
Result<std::optional<std::string>> ReadSignerSubject(const std::string& path);

// The signer of `path` with its chain's issuers, read the same way (an
// expired certificate still names them). Nothing when the file is not
// signed. Fails when the file cannot be read.
Result<std::optional<Signer>> ReadSigner(const std::string& path);

// Verifies the signature of `path` with the system's trust verification
// (no user interface, no revocation fetch on the network), and requires
// the signer's chain itself to end in a trusted root and be time valid.
// Revocation is judged on the data this machine holds already: a chain
// that it shows revoked is kInvalid, one whose revocation is unknown
// (offline, no list cached) passes. A valid signature carries its
// issuers' keys. Fails only when the check cannot run at all.
Result<FileSignature> VerifyFileSignature(const std::string& path);

}  // namespace stelvik::platform
