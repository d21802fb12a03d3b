// What the platform layer's file units share beyond the file interface.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"

namespace stelvik::platform {

// Fails unless the handle `h` opened the entry named `path` in its folder
// (the folder's open handle `parent`, or with 0 the folder that `path`
// names, links above it followed): one that landed elsewhere came through
// a link that the system followed in spite of being asked not to.
Status CheckLanded(HANDLE h, const std::string& path, uintptr_t parent);

// Opens the entry at `path` itself with `access`, a link as the link and
// never what it points to, sharing everything. An empty handle when
// nothing stands there; fails when the entry cannot be opened.
Result<UniqueFile> OpenEntryNoFollow(const std::string& path, DWORD access);

}  // namespace stelvik::platform
