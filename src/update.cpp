#include "update.h"

#include "log.h"
#include "platform/process.h"

namespace stelvik {

// Placeholders until the update unit lands: every path fails visibly.
Result<UpdateCheck> CheckForUpdates() { return Fail(Error("update check is not available in this build")); }
Result<UpdateCheck> DoCheckForUpdates() { return CheckForUpdates(); }
void Update() {
  Log(kError, "update is not available in this build");
  platform::ExitNow(151);
}
Status DoUpdate() { return Fail(Error("update is not available in this build")); }

}  // namespace stelvik
