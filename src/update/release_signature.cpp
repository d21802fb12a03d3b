#include "update/release_signature.h"

#include "base/format.h"
#include "platform/signature.h"
#include "runtime/log.h"
#include "update/publisher_rule.h"

namespace stelvik {

Status CheckReleaseSignature(const std::string& running,
                             const std::string& release) {
  Result<std::optional<std::string>> publisher =
      platform::ReadSignerSubject(running);
  if (!publisher) {
    return Fail(Errorf("release signature check failed: %w",
                       Errorf("cannot read the running agent's signature: %w",
                              publisher.error())));
  }
  if (!*publisher) {
    Log(kWarn,
        "The running agent is not signed: releases are checked by their "
        "digest alone");
    return {};
  }
  Result<platform::FileSignature> signature =
      platform::VerifyFileSignature(release);
  if (!signature) {
    return Fail(
        Errorf("release signature check failed: %w", signature.error()));
  }
  if (Status s = JudgeReleaseSignature(*publisher, *signature); !s)
    return Fail(Errorf("release signature check failed: %w", s.error()));
  Log(kInfo, "Release signature verified: signed by \"%s\"",
      signature->publisher);
  return {};
}

}  // namespace stelvik
