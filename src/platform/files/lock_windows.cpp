#include "platform/files/lock.h"

#include <utility>

#include "base/format.h"
#include "platform/core/win.h"
#include "platform/files/access_windows.h"

namespace stelvik::platform {

FileLock::FileLock(FileLock&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), path_(std::move(o.path_)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    handle_ = std::exchange(o.handle_, nullptr);
    path_ = std::move(o.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  Release();
}

void FileLock::Release() {
  if (handle_ != nullptr)
    CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
}

Result<FileLock> FileLock::TryAcquire(std::string_view path) {
  const std::wstring wide = Wide(path);
  // Only SYSTEM and Administrators may open the file at all: a reader
  // would hold the lock as surely as a writer.
  ASSIGN_OR_RETURN(NewSecurity security,
                   NewFileSecurity(wide, NewFileAccess::kAdministrators));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.sd.get(), FALSE};
  // No sharing: the system refuses every other open while this handle
  // lives, and closes it when the process ends, however it ends.
  HANDLE h = CreateFileW(
      wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    const std::string what = Format("lock %s", path);
    // A file being deleted (the uninstaller's last step) refuses opens with
    // access denied until its last handle goes; only administrators get
    // here, whom the list lets in otherwise. A folder in its place refuses
    // them the same way, for good.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
        (code == ERROR_ACCESS_DENIED && !folder)) {
      const Error e = SystemError(what, code);
      return Fail(Error::Os(e.Text(), code, ErrorKind::kBusy));
    }
    return Fail(SystemError(what, code));
  }
  FileLock lock;
  lock.handle_ = h;
  lock.path_ = std::string(path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info))
    return Fail(LastError(Format("lock %s", path)));
  if ((info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return Fail(Format("lock %s: not a plain file", path));
  }
  return lock;
}

}  // namespace stelvik::platform
