// Replacing a file in one step: the new content is written beside it, with
// its final access list from the first byte, flushed, and moved over it, so
// that the file is never missing, partial or open to others on the way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik::platform {

// The access list of a new file that replaces no other (one that replaces
// a file takes that file's list).
enum class NewFileAccess {
  kInherit,  // what its folder passes on
  // Protected: SYSTEM, Administrators and the creating account, full
  // control; nothing from the folder.
  kPrivate,
  // Protected: SYSTEM and Administrators only.
  kAdministrators,
};

// Whether a file that replaces another takes that file's access list.
enum class ReplacedAccess {
  // The replaced file's list, when it can be read: a file that keeps its
  // readers (the installed agent.json its narrower list).
  kCarry,
  // The list that NewFileAccess names, whatever the replaced file had:
  // for a file whose old copy someone else may have made and opened up.
  kOwn,
};

// Replaces the file at `path` with `bytes` as one step: they are written
// to a new file beside it, flushed to disk, and moved over `path`. The new
// file has its final access list from its creation on: that of `path` when
// it exists, else the one `access` names. On failure `path` is left as it
// was and the new file is deleted. The folder must exist.
Status WriteFileReplacing(std::string_view path,
                          std::string_view bytes,
                          NewFileAccess access = NewFileAccess::kInherit);

// A new file beside `path` that takes its place only when committed, so
// that `path` never holds a partial copy. Until then the destructor deletes
// it.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ReplacementFile(ReplacementFile&& o) noexcept;
  ReplacementFile& operator=(ReplacementFile&& o) noexcept;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Creates the new file, of a name no one uses, in the folder of `path`,
  // which must exist, with its final access list: that of `path` when it
  // exists and `replaced` is kCarry, else the one `access` names.
  static Result<ReplacementFile> Create(
      std::string_view path,
      NewFileAccess access = NewFileAccess::kInherit,
      ReplacedAccess replaced = ReplacedAccess::kCarry);

  Status Write(std::string_view bytes);

  // Sets the file's mode; Windows keeps only the owner-write bit (0200),
  // without which the file is read-only.
  Status SetMode(uint32_t mode);

  // Moves the file over `path`; an existing `path` keeps its access list,
  // unless the file was created with ReplacedAccess::kOwn.
  // With `flush` the content reaches the disk before the name points at
  // it. On failure `path` is left as it was and the new file is deleted.
  Status Commit(bool flush);

 private:
  void Discard();

  void* handle_ = nullptr;
  std::string path_;
  std::string temp_;
  // Whether the new file was created with its final list (the replaced
  // file's, or its own whatever it replaces): it is then moved over the
  // old file, never merged with it.
  bool carried_ = false;
};

// Writes `bytes` into a new file of a name no one uses in the folder of
// `path` (which must exist), flushes it to disk and closes it; returns its
// full path. On failure nothing of it is left.
Result<std::string> WriteFileBeside(std::string_view path,
                                    std::string_view bytes);

// Moves `from` over `to` in one step, replacing `to` even when it is
// read-only, written through to disk before it returns.
Status MoveReplacing(std::string_view from, std::string_view to);

// Renames `from` to `to`, which must not exist, written through. An
// executable that is running can be renamed this way.
Status MoveNoReplace(std::string_view from, std::string_view to);

}  // namespace stelvik::platform
