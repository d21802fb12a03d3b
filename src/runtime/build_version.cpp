// The release's version, given by the build (STELVIK_VERSION). It lives in a
// library of its own so that a test executable can link a different one.
#include "runtime/identity.h"

#ifndef STELVIK_VERSION
#error "STELVIK_VERSION must be defined by the build"
#endif

namespace stelvik {
extern const std::string_view kVersion = STELVIK_VERSION;
}  // namespace stelvik
