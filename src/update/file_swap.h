// Replacing a file that the machine cannot do without (the service
// executable) so that no interruption leaves it missing or partial: the
// new content is written beside it, flushed, and moved over it in one step.
// Portable: the file operations come from a FileLayer, so that tests can
// make any of them fail.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik {

// The file operations a swap needs.
class FileLayer {
 public:
  virtual ~FileLayer() = default;

  // The whole content of the file at `path`.
  virtual Result<std::string> ReadAll(const std::string& path) = 0;

  // Writes `bytes` into a new file beside `path` (same folder, a name no
  // one uses), flushed to disk; returns its path. On failure nothing of it
  // is left.
  virtual Result<std::string> WriteBeside(const std::string& path,
                                          std::string_view bytes) = 0;

  // Moves `from` over `to` in one step, replacing `to` (also when it is
  // read-only), written through to disk.
  virtual Status MoveOver(const std::string& from, const std::string& to) = 0;

  // Renames `from` to `to`, which must not exist; works on an executable
  // that is running, which cannot be replaced or deleted.
  virtual Status MoveAside(const std::string& from, const std::string& to) = 0;

  virtual Status Remove(const std::string& path) = 0;
};

// Replaces `target` with a copy of `source`. The copy is written and
// flushed beside `target` first; then it takes the target's name in one
// step. A target that is still running cannot be replaced: it is moved
// aside to `target` + ".old" first (an earlier such file is removed), and
// moved back when the new file cannot take its place. On any failure
// `target` holds what it held before and no side file is left.
Status SwapInCopy(FileLayer& files,
                  const std::string& source,
                  const std::string& target);

// SwapInCopy with the machine's files.
Status SwapInCopyOnDisk(const std::string& source, const std::string& target);

}  // namespace stelvik
