// Who may use the agent's files: access lists made of well-known SIDs
// (never account names, which differ by the system's language), and the
// administrator test.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik::platform {

// Succeeds when this process's token counts as a member of Administrators
// (S-1-5-32-544): an elevated token. A filtered token (an administrator
// without elevation) holds the group for denying only and fails. Fails with
// the system's error when the test itself cannot be made.
Status CheckAdministrator();

// Creates `path` (and its missing parents) as a folder with a protected
// access list, owned by Administrators: SYSTEM and Administrators full
// control, Users read and execute, inherited by everything inside and
// nothing inherited from the parent. The list is set as the folder is
// created. A folder that exists gets the same list and owner, and every
// entry inside it is reset to inherit the list (links are not followed).
// Returns whether the folder was created.
Result<bool> CreateProtectedFolder(std::string_view path);

// The owner and access list of `path` in the system's text form (SDDL),
// for checks and diagnostics.
Result<std::string> SecurityText(std::string_view path);

}  // namespace stelvik::platform
