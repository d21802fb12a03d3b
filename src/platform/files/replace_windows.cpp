#include "platform/files/replace.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/path.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"
#include "platform/files/access_windows.h"

#include <aclapi.h>

namespace stelvik::platform {

namespace {

// Deletes side files that earlier writes of `path` left behind when their
// process was killed mid-write. A side file still being written is open
// without delete sharing, so its deletion fails and it stays.
void RemoveStaleSideFiles(std::string_view path) {
  const std::string dir = DirName(std::string(path));
  WIN32_FIND_DATAW found;
  UniqueFind find(
      FindFirstFileW(Wide(Format("%s.*-*.tmp", path)).c_str(), &found));
  if (!find)
    return;
  do {
    (void)DeleteFileW(Wide(dir + "\\" + Narrow(found.cFileName)).c_str());
  } while (FindNextFileW(find.get(), &found));
}

// Creates a file of a new name in the folder of `path`, for writing, with
// the security descriptor `sd` (null: what the folder passes on).
Result<UniqueFile> CreateFileBeside(std::string_view path,
                                    PSECURITY_DESCRIPTOR sd,
                                    std::string* created) {
  RemoveStaleSideFiles(path);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  static std::atomic<uint32_t> counter{0};
  for (int attempt = 0;; ++attempt) {
    *created = Format("%s.%d-%d.tmp", path,
                      static_cast<uint32_t>(GetCurrentProcessId()),
                      counter.fetch_add(1));
    UniqueFile file(CreateFileW(Wide(*created).c_str(),
                                GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                                sd != nullptr ? &sa : nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file)
      return file;
    const DWORD code = GetLastError();
    // A name left by an earlier process with the same id: take the next.
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) ||
        attempt >= 100) {
      return Fail(SystemError(Format("open %s", *created), code));
    }
  }
}

}  // namespace

Status WriteFileReplacing(std::string_view path,
                          std::string_view bytes,
                          NewFileAccess access) {
  ASSIGN_OR_RETURN(ReplacementFile file, ReplacementFile::Create(path, access));
  RETURN_IF_ERROR(file.Write(bytes));
  return file.Commit(/*flush=*/true);
}

ReplacementFile::ReplacementFile(ReplacementFile&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)),
      path_(std::move(o.path_)),
      temp_(std::exchange(o.temp_, std::string())),
      carried_(o.carried_) {}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& o) noexcept {
  if (this != &o) {
    Discard();
    handle_ = std::exchange(o.handle_, nullptr);
    path_ = std::move(o.path_);
    temp_ = std::exchange(o.temp_, std::string());
    carried_ = o.carried_;
  }
  return *this;
}

ReplacementFile::~ReplacementFile() {
  Discard();
}

void ReplacementFile::Discard() {
  if (handle_ != nullptr)
    CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
  if (!temp_.empty())
    DeleteFileW(Wide(std::exchange(temp_, std::string())).c_str());
}

Result<ReplacementFile> ReplacementFile::Create(std::string_view path,
                                                NewFileAccess access,
                                                ReplacedAccess replaced) {
  // Else the new file would be made in the working folder.
  if (path.empty())
    return Fail(SystemError("open ", ERROR_PATH_NOT_FOUND));
  // The final list from the first byte on: no one opens the new file in
  // the moment between its creation and the move over `path`.
  const bool own = replaced == ReplacedAccess::kOwn;
  ASSIGN_OR_RETURN(NewSecurity security,
                   NewFileSecurity(own ? std::wstring() : Wide(path), access));
  ReplacementFile f;
  ASSIGN_OR_RETURN(UniqueFile file,
                   CreateFileBeside(path, security.sd.get(), &f.temp_));
  f.carried_ = security.carried || own;
  f.handle_ = file.release();
  f.path_ = std::string(path);
  return f;
}

Status ReplacementFile::Write(std::string_view bytes) {
  return WriteAll(static_cast<HANDLE>(handle_), bytes, temp_);
}

Status ReplacementFile::SetMode(uint32_t mode) {
  const HANDLE h = static_cast<HANDLE>(handle_);
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) {
    return Fail(LastError(Format("chmod %s", temp_)));
  }
  // Zero times leave the file's times alone.
  info.CreationTime.QuadPart = 0;
  info.LastAccessTime.QuadPart = 0;
  info.LastWriteTime.QuadPart = 0;
  info.ChangeTime.QuadPart = 0;
  if (mode & 0200) {
    info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (info.FileAttributes == 0)
    info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info)) {
    return Fail(LastError(Format("chmod %s", temp_)));
  }
  return {};
}

Status ReplacementFile::Commit(bool flush) {
  const HANDLE h = static_cast<HANDLE>(handle_);
  if (flush && !FlushFileBuffers(h))
    return Fail(LastError(Format("flush %s", temp_)));
  handle_ = nullptr;
  if (!CloseHandle(h))
    return Fail(LastError(Format("close %s", temp_)));

  const std::wstring wtemp = Wide(temp_);
  const std::wstring wpath = Wide(path_);
  // A rename is atomic: a crash leaves the old file or the new one, never
  // neither. The new file was created with the replaced file's access list
  // (the installed agent.json has its own, narrower than its folder's);
  // where that list could not be read, ReplaceFileW keeps it instead.
  const bool replacing =
      GetFileAttributesW(wpath.c_str()) != INVALID_FILE_ATTRIBUTES;
  const bool moving = !replacing || carried_;
  if (moving ? MoveFileExW(wtemp.c_str(), wpath.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             : ReplaceFileW(wpath.c_str(), wtemp.c_str(), nullptr, 0, nullptr,
                            nullptr)) {
    temp_.clear();
    return {};
  }
  DWORD code = GetLastError();
  if (replacing && code == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
    // The old file is gone already and the new one holds the only copy:
    // move it into place, and keep it even if that fails.
    temp_.clear();
    if (MoveFileExW(wtemp.c_str(), wpath.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    code = GetLastError();
  }
  return Fail(SystemError(Format("replace %s", path_), code));
}

Result<std::string> WriteFileBeside(std::string_view path,
                                    std::string_view bytes) {
  std::string side;
  ASSIGN_OR_RETURN(UniqueFile file, CreateFileBeside(path, nullptr, &side));
  Status written = WriteAll(file.get(), bytes, side);
  if (written && !FlushFileBuffers(file.get()))
    written = Fail(LastError(Format("flush %s", side)));
  if (written && !CloseHandle(file.release()))
    written = Fail(LastError(Format("close %s", side)));
  if (!written) {
    file.reset();
    DeleteFileW(Wide(side).c_str());
    return Fail(written.error());
  }
  return side;
}

Status MoveReplacing(std::string_view from, std::string_view to) {
  const std::wstring wto = Wide(to);
  // A read-only target refuses to be replaced.
  const DWORD attrs = GetFileAttributesW(wto.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(wto.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if (!MoveFileExW(Wide(from).c_str(), wto.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(LastError(Format("rename %s %s", from, to)));
  }
  return {};
}

Status MoveNoReplace(std::string_view from, std::string_view to) {
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                   MOVEFILE_WRITE_THROUGH)) {
    return Fail(LastError(Format("rename %s %s", from, to)));
  }
  return {};
}

}  // namespace stelvik::platform
