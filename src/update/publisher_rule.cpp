/*
 * Applies the release-signing rule to signature facts read elsewhere; nothing here touches files
 * or the system.
 */
#include "update/publisher_rule.h"

#include <algorithm>

#include "base/format.h"

namespace stelvik {

bool SharesIssuer(const std::vector<std::string>& a,
                  const std::vector<std::string>& b) {
  return std::ranges::any_of(a, [&b](const std::string& key) {
    // An empty key never counts as a match, so two chains that both lack issuer keys do not pass
    // as sharing one.
    return !key.empty() && std::ranges::find(b, key) != b.end();
  });
}

Status JudgeReleaseSignature(const std::optional<platform::Signer>& running,
                             const platform::FileSignature& release) {
  // An agent that is not signed accepts any release, signed or not.
  if (!running)
    return {};
  switch (release.state) {
    case platform::SignatureState::kUnsigned:
      return Fail(
          Format("the release is not signed (the running agent is "
                 "signed by \"%s\")",
                 running->subject));
    case platform::SignatureState::kInvalid:
      return Fail(
          Format("the release's signature is not valid: %s", release.problem));
    case platform::SignatureState::kValid:
      break;
  }
  // Subjects are compared as exact strings, so any difference in case or spacing is refused.
  if (release.publisher != running->subject) {
    return Fail(
        Format("the release is signed by another publisher: \"%s\", "
               "not \"%s\"",
               release.publisher, running->subject));
  }
  if (!SharesIssuer(running->issuer_keys, release.issuer_keys)) {
    return Fail(
        Format("the release is signed by \"%s\" under another authority "
               "than this agent's",
               release.publisher));
  }
  return {};
}

}  // namespace stelvik
