// The version an executable carries in its version information, read
// without running it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik::platform {

// The file version of the executable at `path` as four dot-separated
// numbers ("1.4.0.12"). Fails when the file cannot be read or carries no
// version information.
Result<std::string> FileVersion(std::string_view path);

}  // namespace stelvik::platform
