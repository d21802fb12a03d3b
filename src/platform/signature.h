// Authenticode signatures embedded in executables, as the system judges
// them.
#pragma once

#include <optional>
#include <string>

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
};

// The subject of the certificate that signed `path`, read from the file's
// embedded signature without judging it: a certificate that has expired
// since still names its publisher. Nothing when the file is not signed.
// Fails when the file cannot be read.
Result<std::optional<std::string>> ReadSignerSubject(const std::string& path);

// Verifies the signature of `path` with the system's trust verification
// (no user interface, no revocation fetch on the network), and requires
// the signer's chain itself to end in a trusted root and be time valid.
// Fails only when the check cannot run at all.
Result<FileSignature> VerifyFileSignature(const std::string& path);

}  // namespace stelvik::platform
