#include "platform/system/resource.h"

#include "base/format.h"
#include "platform/core/win.h"

namespace stelvik::platform {

Result<std::string_view> FindEmbeddedFile(std::string_view name) {
  // A resource of the executable itself; resources need no freeing.
  HRSRC res = FindResourceW(nullptr, Wide(name).c_str(), RT_RCDATA);
  if (res == nullptr) {
    const DWORD code = GetLastError();
    if (code == ERROR_RESOURCE_NAME_NOT_FOUND ||
        code == ERROR_RESOURCE_TYPE_NOT_FOUND ||
        code == ERROR_RESOURCE_DATA_NOT_FOUND ||
        code == ERROR_RESOURCE_LANG_NOT_FOUND) {
      return Fail(Error::Os(Format("open %s: file does not exist", name), code,
                            ErrorKind::kNotFound));
    }
    return Fail(SystemError(Format("open %s", name), code));
  }
  SetLastError(ERROR_SUCCESS);
  const DWORD size = SizeofResource(nullptr, res);
  if (size == 0 && GetLastError() != ERROR_SUCCESS) {
    return Fail(LastError(Format("stat %s", name)));
  }
  HGLOBAL loaded = LoadResource(nullptr, res);
  if (loaded == nullptr)
    return Fail(LastError(Format("open %s", name)));
  const void* data = LockResource(loaded);
  if (data == nullptr && size != 0)
    return Fail(LastError(Format("open %s", name)));
  return std::string_view(static_cast<const char*>(data), size);
}

Result<std::string> FileVersion(std::string_view path) {
  const std::wstring w = Wide(path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(w.c_str(), &ignored);
  if (size == 0)
    return Fail(LastError(Format("version information of %s", path)));
  std::string info(size, '\0');
  if (!GetFileVersionInfoW(w.c_str(), 0, size, info.data()))
    return Fail(LastError(Format("version information of %s", path)));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed),
                      &length) ||
      fixed == nullptr || length < sizeof *fixed) {
    return Fail(Format("version information of %s: no file version", path));
  }
  const auto part = [](DWORD v, int shift) {
    return static_cast<int>((v >> shift) & 0xffff);
  };
  return Format("%d.%d.%d.%d", part(fixed->dwFileVersionMS, 16),
                part(fixed->dwFileVersionMS, 0),
                part(fixed->dwFileVersionLS, 16),
                part(fixed->dwFileVersionLS, 0));
}

}  // namespace stelvik::platform
