// The one way the platform layer includes <windows.h>: MinGW's headers
// default to an old Windows version, so the target is set first.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // Windows 10
#endif
#ifndef WINVER
#define WINVER _WIN32_WINNT
#endif

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"

namespace stelvik::platform {

// UTF-16 for a Win32 call, from the agent's UTF-8.
inline std::wstring Wide(std::string_view s) {
  std::u16string w = Utf8ToUtf16(s);
  return std::wstring(w.begin(), w.end());
}

// UTF-8 from a Win32 result.
inline std::string Narrow(std::wstring_view w) {
  return Utf16ToUtf8(std::u16string_view(
      reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

// An error with the system's text for `code`, prefixed by `what`. WinHTTP's
// codes need its module for their text, so a module may be given.
Error SystemError(std::string_view what, DWORD code, HMODULE module = nullptr);

// SystemError for GetLastError(); call it before any other Win32 call.
inline Error LastError(std::string_view what) {
  const DWORD code = GetLastError();
  return SystemError(what, code);
}

// Writes all of `bytes` to `file` at its position; the error names `path`.
Status WriteAll(HANDLE file, std::string_view bytes, std::string_view path);

}  // namespace stelvik::platform
