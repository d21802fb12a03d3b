// The support bundle: what support needs from this machine's agent, in one
// ZIP archive that holds no secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace stelvik {

// The log files of the install folder go into the bundle newest first up
// to this many bytes in all; the file that crosses it is cut to its end.
inline constexpr uint64_t kBundleLogBytes = 20 << 20;

// The install folder's listing stops after this many entries.
inline constexpr size_t kBundleListingEntries = 10000;

// Writes the support bundle to `zipPath`: status.json, the newest log
// files, the service's registration (sc qc and sc qfailure), the event
// source's registration, the machine's proxy setting, both executables'
// versions and signatures, and the install folder's listing, each with the
// access key, the sealing material, enrolment tokens and the query strings
// of addresses redacted. The archive is written beside `zipPath` and moved
// over it in one step. Needs administrator rights; a part that cannot be
// collected is named in collect.txt. Fails without administrator rights
// and when the archive cannot be written.
Status WriteDiagnostics(std::string_view zipPath);

}  // namespace stelvik
