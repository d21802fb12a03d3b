/* A DLL planted beside a program, for test_dll_search.py, copied there
   under the name of each system DLL that is not a KnownDLL. Once loaded it
   appends the loading program's path, one line, to a file beside itself
   named after it with ".loaded" added: that works in a service's process
   too, whose environment the test does not set. It exports what the build
   imports from VERSION, so that a program importing VERSION statically
   starts with it. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static void RecordLoad(HINSTANCE self) {
  WCHAR path[MAX_PATH + 8];
  WCHAR program[MAX_PATH];
  char line[3 * MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  DWORD m = GetModuleFileNameW(NULL, program, MAX_PATH);
  int size;
  HANDLE file;
  DWORD written;
  if (n == 0 || n >= MAX_PATH || m == 0 || m >= MAX_PATH)
    return;
  lstrcpyW(path + n, L".loaded");
  size = WideCharToMultiByte(CP_UTF8, 0, program, (int)m, line,
                             (int)sizeof line - 1, NULL, NULL);
  if (size <= 0)
    return;
  line[size++] = '\n';
  file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     NULL, OPEN_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE)
    return;
  WriteFile(file, line, (DWORD)size, &written, NULL);
  CloseHandle(file);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH)
    RecordLoad(self);
  return TRUE;
}

__declspec(dllexport) DWORD WINAPI
    GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
  (void)file;
  (void)handle;
  SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
  return 0;
}

__declspec(dllexport) BOOL WINAPI
    GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, LPVOID data) {
  (void)file;
  (void)handle;
  (void)size;
  (void)data;
  SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
  return FALSE;
}

__declspec(dllexport) BOOL WINAPI
    VerQueryValueW(LPCVOID block, LPCWSTR sub, LPVOID* value, PUINT size) {
  (void)block;
  (void)sub;
  (void)value;
  (void)size;
  return FALSE;
}
