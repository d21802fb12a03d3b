// Removal of a folder tree that never follows a link: every entry is opened
// without following a link at its end and judged by what that handle says,
// so an entry swapped for a link after its folder was listed goes as a
// link. The file layer is an interface so that a test can swap entries
// between the steps; the platform's own is behind RemoveTree (fs.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace stelvik::platform {

// What the tree removal needs of the file system.
class TreeFileLayer {
 public:
  // An open entry and what its handle says it is.
  struct Entry {
    uintptr_t handle = 0;
    bool is_folder = false;
    // Any reparse point (symbolic link, junction, mount point): removed
    // itself, never entered.
    bool is_link = false;
    bool read_only = false;
  };

  virtual ~TreeFileLayer() = default;

  // Opens the entry at `path` for deletion without following a link at its
  // end. `parent` is the handle of the folder it was listed in, 0 for the
  // top of the tree. While the handle is open no one else can delete or
  // rename the entry, so the path of an open folder keeps leading to it. A
  // missing entry fails with ErrorKind::kNotFound.
  virtual Result<Entry> Open(const std::string& path, uintptr_t parent) = 0;

  // The names in the open folder, read through its handle, "." and ".."
  // left out. `path` words errors.
  virtual Result<std::vector<std::string>> List(uintptr_t handle,
                                                const std::string& path) = 0;

  // Clears the read-only attribute through the handle.
  virtual Status ClearReadOnly(uintptr_t handle, const std::string& path) = 0;

  // Marks the entry for deletion through its handle; it goes when the
  // handle is closed. A folder must be empty.
  virtual Status Delete(uintptr_t handle, const std::string& path) = 0;

  virtual void Close(uintptr_t handle) = 0;
};

// Folders nested deeper than this are left, with a failure; Windows paths
// of the agent's trees stay far shallower.
inline constexpr int kMaxTreeDepth = 256;

// Deletes `path` and everything in it through `files`: read-only entries
// too, a link (at the top or inside) as a link, never what it points at.
// Goes on past failures and returns the first; a missing `path` is no
// failure.
Status RemoveTreeWith(TreeFileLayer& files, const std::string& path);

}  // namespace stelvik::platform
