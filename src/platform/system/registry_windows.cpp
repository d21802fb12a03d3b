#include "platform/system/registry.h"

#include "base/format.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"

namespace stelvik::platform {

Result<std::string> ReadRegistryString(RegistryRoot root,
                                       std::string_view path,
                                       std::string_view name) {
  HKEY base = root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE
                                                  : HKEY_CURRENT_USER;
  UniqueRegKey key;
  LSTATUS rc = RegOpenKeyExW(base, Wide(path).c_str(), 0,
                             KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put());
  if (rc != ERROR_SUCCESS) {
    return Fail(SystemError(Format("open registry key %s", path),
                            static_cast<DWORD>(rc)));
  }
  const std::wstring wname = Wide(name);
  DWORD type = 0;
  DWORD size = 0;
  rc = RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr,
                        &size);
  std::wstring text;
  // The value may grow between the size query and the read: retry then.
  while (rc == ERROR_SUCCESS) {
    if (type != REG_SZ && type != REG_EXPAND_SZ)
      return Fail("unexpected key value type");
    text.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type,
                          reinterpret_cast<BYTE*>(text.data()), &size);
    if (rc == ERROR_MORE_DATA) {
      rc = ERROR_SUCCESS;
      continue;
    }
    if (rc != ERROR_SUCCESS)
      break;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
      return Fail("unexpected key value type");
    text.resize(size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0')
      text.pop_back();
    return Narrow(text);
  }
  return Fail(SystemError(Format("read registry value %s", name),
                          static_cast<DWORD>(rc)));
}

}  // namespace stelvik::platform
