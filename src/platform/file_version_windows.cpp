#include "platform/file_version.h"

#include <vector>

#include "base/format.h"
#include "platform/win.h"

namespace stelvik::platform {

Result<std::string> FileVersion(std::string_view path) {
  const std::wstring wide = Wide(path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0)
    return Fail(LastError(Format("read the version information of %s", path)));
  std::vector<BYTE> info(size);
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, info.data()))
    return Fail(LastError(Format("read the version information of %s", path)));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed),
                      &length) ||
      fixed == nullptr || length < sizeof *fixed) {
    return Fail(Format("%s carries no file version", path));
  }
  return Format("%d.%d.%d.%d", HIWORD(fixed->dwFileVersionMS),
                LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS));
}

}  // namespace stelvik::platform
