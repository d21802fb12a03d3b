// Questions to the Service Control Manager about a registered service.
#pragma once

#include <string_view>

#include "base/error.h"

namespace stelvik::platform {

// Succeeds when the Service Control Manager keeps no service `name` any
// more: it does not know it, or has it marked for deletion (it goes once
// it has stopped and its last handle is closed). A service that is still
// registered is deleted here; when that is refused, or the manager cannot
// be asked, fails with the reason.
Status ConfirmServiceDeleted(std::string_view name);

}  // namespace stelvik::platform
