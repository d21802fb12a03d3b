// Who may ship a release: when the running agent carries an Authenticode
// signature, only a release signed by the same publisher replaces it. The
// release's digest comes from the same unsigned answer as its address, so
// the digest alone says nothing of who made it.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/signature.h"

namespace stelvik {

// The rule on values already read: `running` is the running agent's
// publisher (nothing when it is not signed), `release` the verified
// signature of the release's executable. Publishers match as whole
// subject names. Each refusal says which check failed.
Status JudgeReleaseSignature(const std::optional<std::string>& running,
                             const platform::FileSignature& release);

}  // namespace stelvik
