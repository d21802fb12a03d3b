// The release's version, given by the build (STELVIK_VERSION). It lives in a
// library of its own so that a test executable can link a different one.
#include "runtime/identity.h"

#ifndef STELVIK_VERSION
#error "STELVIK_VERSION must be defined by the build"
#endif
#ifndef STELVIK_RELEASE_FLOOR
#error "STELVIK_RELEASE_FLOOR must be defined by the build"
#endif

namespace stelvik {
namespace {
// One array holds the stamp and the version: kVersion points into it, so
// the stamp is in every executable that knows its version.
constexpr char kVersionStamp[] = "stelvik-version=" STELVIK_VERSION;
static_assert(std::string_view(kVersionStamp).starts_with(kVersionStampPrefix));
}  // namespace
extern const std::string_view kVersion =
    std::string_view(kVersionStamp).substr(kVersionStampPrefix.size());
extern const std::string_view kReleaseFloor = STELVIK_RELEASE_FLOOR;
}  // namespace stelvik
