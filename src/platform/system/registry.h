// Reading the system registry.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik::platform {

enum class RegistryRoot { kLocalMachine, kCurrentUser };

// The text of value `name` under key `path` of `root`, read from the 64-bit
// view. REG_SZ and REG_EXPAND_SZ are taken as stored (no expansion, trailing
// NULs dropped); another type fails with "unexpected key value type". A
// missing key or value fails with the system's error, ErrorKind::kNotFound.
Result<std::string> ReadRegistryString(RegistryRoot root,
                                       std::string_view path,
                                       std::string_view name);

}  // namespace stelvik::platform
