// A lock between processes that the system releases when its holder ends,
// however it ends (a kill included).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik::platform {

// A file that one process at a time holds open: while it is held, every
// other open of it fails. Closed, and so released, by its destructor.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens the file at `path` for this process alone, creating it when
  // missing with an access list for SYSTEM and Administrators only. A link
  // or junction at `path` is opened as itself, never followed, and
  // refused. Fails with ErrorKind::kBusy while another process holds it.
  static Result<FileLock> TryAcquire(std::string_view path);

  const std::string& path() const { return path_; }
  bool held() const { return handle_ != nullptr; }

  // Releases the lock (the file stays).
  void Release();

 private:
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace stelvik::platform
