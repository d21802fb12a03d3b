// The agent's state as `-status -json` prints it.
#pragma once

#include <string>

#include "base/error.h"

namespace stelvik {

// The JSON text of `-status -json`.
Result<std::string> StatusJson();

}  // namespace stelvik
