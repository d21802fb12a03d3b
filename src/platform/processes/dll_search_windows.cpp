// Linked into every executable of the build (stelvik_system_dlls_only in
// cmake/system_dlls.cmake), which needs no call of it: the process loads
// system DLLs from the system folder only, and a delay-loaded one missing
// there ends the process with a line on standard error.
#include "platform/core/win.h"

#include <delayimp.h>

#include <cstdio>

namespace stelvik::platform {
namespace {

// "[ERROR] failed to <what>: error <code>", written straight to the
// handle: this may run in any thread, just before the process ends.
void ReportFailure(const char* what, DWORD code) {
  char line[600];
  const int n =
      std::snprintf(line, sizeof line, "[ERROR] failed to %s: error %lu\n",
                    what, static_cast<unsigned long>(code));
  if (n <= 0)
    return;
  const DWORD size = n < static_cast<int>(sizeof line)
                         ? static_cast<DWORD>(n)
                         : static_cast<DWORD>(sizeof line - 1);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, size, &written, nullptr);
}

// The system DLLs that the build delay-loads, as cmake/system_dlls.cmake
// lists them.
constexpr const char* kDelayedDlls[] = {STELVIK_DELAYED_DLLS};

// Loads each of kDelayedDlls from the system folder. A DLL of the system
// that later loads one of them by its name, as Wine's do for their own
// delay-loaded imports without regard to the default directories, then
// gets the module already in the process. One missing here is reported
// when the program calls into it, if it ever does.
BOOL CALLBACK PreloadDelayedDlls(PINIT_ONCE, PVOID, PVOID*) {
  for (const char* dll : kDelayedDlls)
    LoadLibraryExA(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return TRUE;
}
INIT_ONCE g_preload = INIT_ONCE_STATIC_INIT;

// The delay-load helper's first step for each DLL: loaded from the system
// folder, never from the program's folder or the search path. A null
// answer would make the helper search itself, so a failure ends the
// process here, with the exception the helper raises for a missing DLL.
FARPROC WINAPI OnDelayLoadNote(unsigned note, PDelayLoadInfo info) {
  if (note != dliNotePreLoadLibrary)
    return nullptr;
  InitOnceExecuteOnce(&g_preload, PreloadDelayedDlls, nullptr, nullptr);
  HMODULE module =
      LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    info->dwLastError = GetLastError();
    char what[300];
    std::snprintf(what, sizeof what, "load %s from the system folder",
                  info->szDll);
    ReportFailure(what, info->dwLastError);
    ULONG_PTR arg = reinterpret_cast<ULONG_PTR>(info);
    RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0,
                   1, &arg);
  }
  return reinterpret_cast<FARPROC>(module);
}

// A function the system's DLL lacks (an older Windows): the helper raises
// its exception after this line.
FARPROC WINAPI OnDelayLoadFailure(unsigned note, PDelayLoadInfo info) {
  if (note == dliFailGetProc) {
    char what[300];
    if (info->dlp.fImportByName) {
      std::snprintf(what, sizeof what, "find %s in %s", info->dlp.szProcName,
                    info->szDll);
    } else {
      std::snprintf(what, sizeof what, "find #%lu in %s",
                    static_cast<unsigned long>(info->dlp.dwOrdinal),
                    info->szDll);
    }
    ReportFailure(what, info->dwLastError);
  }
  return nullptr;
}

// Runs before every static constructor of default priority. The default
// directories also rule the LoadLibrary calls of the system's own DLLs.
__attribute__((constructor(101))) void LoadSystemDllsFromSystemFolder() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  __pfnDliNotifyHook2 = OnDelayLoadNote;
  __pfnDliFailureHook2 = OnDelayLoadFailure;
}

}  // namespace
}  // namespace stelvik::platform
