#include "update/file_swap.h"

#include "base/format.h"

namespace stelvik {

Status SwapInCopy(FileLayer& files,
                  const std::string& source,
                  const std::string& target) {
  ASSIGN_OR_RETURN(const std::string bytes, files.ReadAll(source),
                   Format("failed to read %s", source));
  ASSIGN_OR_RETURN(const std::string side, files.WriteBeside(target, bytes),
                   Format("failed to write the new %s", target));
  Status moved = files.MoveOver(side, target);
  if (moved)
    return {};

  // A running executable cannot be replaced, but it can be renamed: the
  // name is free for the new file, and the old one goes back if it does
  // not get there.
  const std::string aside = target + ".old";
  (void)files.Remove(aside);
  if (Status s = files.MoveAside(target, aside); !s) {
    (void)files.Remove(side);
    return Fail(moved.error().Wrap(Format("failed to replace %s", target)));
  }
  if (Status s = files.MoveOver(side, target); !s) {
    (void)files.MoveAside(aside, target);
    (void)files.Remove(side);
    return Fail(s.error().Wrap(Format("failed to replace %s", target)));
  }
  return {};
}

}  // namespace stelvik
