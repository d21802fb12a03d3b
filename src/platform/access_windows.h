// Security descriptors for the platform layer's own files.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/unique_handle.h"

namespace stelvik::platform {

// The security descriptor for a new file that will replace `replacing`:
// the access list of `replacing` when it exists and can be read (protected
// or inherited as it is there), else the list that `access` names. Empty
// (the folder's inherited list) for NewFileAccess::kInherit with nothing to
// take over.
Result<UniqueLocalMemory> NewFileSecurity(const std::wstring& replacing,
                                          NewFileAccess access);

}  // namespace stelvik::platform
