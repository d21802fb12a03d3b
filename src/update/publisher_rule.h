// Who may ship a release: when the running agent carries an Authenticode
// signature, only a release signed by the same publisher under the same
// authority replaces it. The release's digest comes from the same unsigned
// answer as its address, so the digest alone says nothing of who made it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/trust/signature.h"

namespace stelvik {

// Whether two chains share an issuing certificate, compared by public key
// (the keys of platform::Signer::issuer_keys): a certificate renewed by
// the same authority shares it, the same name from another does not.
bool SharesIssuer(const std::vector<std::string>& a,
                  const std::vector<std::string>& b);

// The rule on values already read: `running` is the running agent's signer
// (nothing when it is not signed), `release` the verified signature of a
// file of the release. Publishers match as whole subject names, and the
// chains must share an issuer (SharesIssuer). Each refusal says which
// check failed.
Status JudgeReleaseSignature(const std::optional<platform::Signer>& running,
                             const platform::FileSignature& release);

}  // namespace stelvik
