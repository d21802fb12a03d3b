// The release check on files: the running agent's publisher against the
// verified signature of every file of a release that Windows could load or
// run (publisher_rule.h, release_files.h).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/trust/signature.h"

namespace stelvik {

// The running agent's signer, read from `running` (its own file, even when
// its certificate has expired since). Nothing when it is not signed: a
// development build accepts any release, and this logs at WARN, once, that
// releases are checked by their digest alone.
Result<std::optional<platform::Signer>> ReadPublisher(
    const std::string& running);

// Verifies `path` and judges it against `publisher` (nothing: accepted
// unread). The refusal is the rule's own text (publisher_rule.h).
Status CheckSignedBy(const std::optional<platform::Signer>& publisher,
                     const std::string& path);

// Reads the running agent's publisher from `running`, verifies `release`,
// and judges them. An unsigned running agent accepts any release and logs
// at WARN that releases are checked by their digest alone.
Status CheckReleaseSignature(const std::string& running,
                             const std::string& release);

// Judges every file of a release unpacked in `folder` (`files`, relative
// to it) that Windows could load or run (CouldBeLoadedOrRun), the release's
// executable first, against `publisher`; any other file passes. The first
// refusal fails the whole release and names the file.
Status CheckReleaseFiles(const std::optional<platform::Signer>& publisher,
                         const std::string& folder,
                         std::span<const std::string> files);

}  // namespace stelvik
