// Questions to the Service Control Manager about a registered service.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace stelvik::platform {

// Succeeds when the Service Control Manager keeps no service `name` any
// more: it does not know it, or has it marked for deletion (it goes once
// it has stopped and its last handle is closed). A service that is still
// registered is deleted here; when that is refused, or the manager cannot
// be asked, fails with the reason.
Status ConfirmServiceDeleted(std::string_view name);

// What the Service Control Manager says of service `name`: whether it is
// registered, its current state (SERVICE_STOPPED 1 ... SERVICE_PAUSED 7)
// and the process that runs it (0 when none). Asks only for the status,
// which every account may read. Fails when the manager cannot be asked.
struct ServiceState {
  bool installed = false;
  uint32_t state = 0;
  uint32_t processId = 0;
};
Result<ServiceState> QueryServiceState(std::string_view name);

}  // namespace stelvik::platform
