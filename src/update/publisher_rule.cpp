#include "update/publisher_rule.h"

#include "base/format.h"

namespace stelvik {

Status JudgeReleaseSignature(const std::optional<std::string>& running,
                             const platform::FileSignature& release) {
  if (!running)
    return {};
  switch (release.state) {
    case platform::SignatureState::kUnsigned:
      return Fail(
          Format("the release is not signed (the running agent is "
                 "signed by \"%s\")",
                 *running));
    case platform::SignatureState::kInvalid:
      return Fail(
          Format("the release's signature is not valid: %s", release.problem));
    case platform::SignatureState::kValid:
      break;
  }
  if (release.publisher != *running) {
    return Fail(
        Format("the release is signed by another publisher: \"%s\", "
               "not \"%s\"",
               release.publisher, *running));
  }
  return {};
}

}  // namespace stelvik
