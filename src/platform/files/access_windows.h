// Security descriptors for the platform layer's own files.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/core/unique_handle.h"
#include "platform/files/fs.h"
#include "platform/files/replace.h"

namespace stelvik::platform {

// A security descriptor from its text form (SDDL).
Result<UniqueLocalMemory> SecurityFromText(const std::wstring& sddl);

// The SID of the account this process runs as, in text form.
Result<std::wstring> CurrentUserSid();

// The security descriptor for a new file that will replace `replacing`.
struct NewSecurity {
  // Null: what the folder passes on.
  UniqueLocalMemory sd;
  // True when `sd` holds the list of the file replaced.
  bool carried = false;
};

// The access list of `replacing` when it is given, exists and can be read,
// protected so that it stays as it is whatever the folder passes on; else the
// list that `access` names.
Result<NewSecurity> NewFileSecurity(const std::wstring& replacing,
                                    NewFileAccess access);

}  // namespace stelvik::platform
