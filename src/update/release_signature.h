// The release check on files: the running agent's publisher against the
// verified signature of the release's executable (publisher_rule.h).
#pragma once

#include <string>

#include "base/error.h"

namespace stelvik {

// Reads the running agent's publisher from `running` (its own file, even
// when its certificate has expired since), verifies `release`, and judges
// them. An unsigned running agent accepts any release and logs at WARN that
// releases are checked by their digest alone.
Status CheckReleaseSignature(const std::string& running,
                             const std::string& release);

}  // namespace stelvik
