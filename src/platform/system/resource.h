// Files compiled into executables as resources, and their version
// information.
#pragma once

#include <string_view>

#include "base/error.h"

namespace stelvik::platform {

// The bytes of the file compiled in under `name` (an RCDATA resource of
// that name, which Windows compares without regard to case). The view
// points into the loaded executable image and stays valid for the life of
// the process; nothing is copied. A missing name fails with
// ErrorKind::kNotFound.
Result<std::string_view> FindEmbeddedFile(std::string_view name);

// The file version in the version information of the executable at
// `path`, as four numbers ("1.4.0.12"). Fails when the file cannot be read
// or carries no version information.
Result<std::string> FileVersion(std::string_view path);

}  // namespace stelvik::platform
