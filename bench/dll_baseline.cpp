// The floor of bench/idle_memory.py and bench/service_bench.py: a Windows
// program that does nothing but load system DLLs and wait, so that its
// memory under Wine is what those DLLs and the runtime cost by themselves.
//
//     dll_baseline.exe [name.dll...]
//
// Loads the DLLs named (the set a running agent holds), or without names
// the system DLLs the agent links.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

// Loads `dll` from the system folder; says so on standard error when it
// cannot (some modules Wine maps, apisetschema.dll, load as no DLL).
void Load(const wchar_t* dll) {
  if (LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) == nullptr)
    fwprintf(stderr, L"cannot load %ls: error %lu\n", dll, GetLastError());
}

int wmain(int argc, wchar_t** argv) {
  const wchar_t* linked[] = {L"shell32.dll",  L"winhttp.dll", L"bcrypt.dll",
                             L"ws2_32.dll",   L"secur32.dll", L"crypt32.dll",
                             L"advapi32.dll", L"wintrust.dll"};
  if (argc > 1) {
    for (int i = 1; i < argc; ++i)
      Load(argv[i]);
  } else {
    for (const wchar_t* dll : linked)
      Load(dll);
  }
  fflush(stderr);
  Sleep(INFINITE);
  return 0;
}
