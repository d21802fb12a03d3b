// The portable half of the tree removal; the file layer of Windows is in
// fs_windows.cpp.
#include "platform/files/remove_tree.h"

#include <utility>

#include "base/format.h"
#include "base/path.h"

namespace stelvik::platform {
namespace {

// Removes what `entry` holds, then the entry, through its handle; closes
// the handle. Returns the first failure.
Status RemoveOpen(TreeFileLayer& files,
                  const std::string& path,
                  const TreeFileLayer::Entry& entry,
                  int depth) {
  Status first;
  auto note = [&first](const Status& s) {
    if (first && !s)
      first = s;
  };
  // The folder stays open while its contents go, so neither it nor its path
  // can be swapped under the removal.
  if (entry.is_folder && !entry.is_link) {
    if (depth >= kMaxTreeDepth) {
      note(Fail(Format("remove %s: folders nested too deep", path)));
    } else if (Result<std::vector<std::string>> names =
                   files.List(entry.handle, path);
               !names) {
      note(Fail(names.error()));
    } else {
      for (const std::string& name : *names) {
        const std::string child = JoinPath(path, name);
        Result<TreeFileLayer::Entry> opened = files.Open(child, entry.handle);
        if (!opened) {
          // Gone since the listing: nothing left to remove.
          if (!opened.error().Is(ErrorKind::kNotFound))
            note(Fail(opened.error()));
          continue;
        }
        note(RemoveOpen(files, child, *opened, depth + 1));
      }
    }
  }
  if (entry.read_only)
    note(files.ClearReadOnly(entry.handle, path));
  note(files.Delete(entry.handle, path));
  files.Close(entry.handle);
  return first;
}

}  // namespace

Status RemoveTreeWith(TreeFileLayer& files, const std::string& path) {
  Result<TreeFileLayer::Entry> top = files.Open(path, 0);
  if (!top) {
    if (top.error().Is(ErrorKind::kNotFound))
      return {};
    return Fail(top.error());
  }
  return RemoveOpen(files, path, *top, 0);
}

}  // namespace stelvik::platform
