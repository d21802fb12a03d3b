// Child program for process_test:
//
//   process_child              sleeps the milliseconds that the environment
//                              variable STELVIK_CHILD_SLEEP_MS gives (none
//                              when unset), then exits with code 7
//   process_child injob        prints 1 when it runs in a job, else 0
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cwchar>
#include <string_view>

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"injob") {
    BOOL in = FALSE;
    if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in))
      return 2;
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), in ? "1" : "0", 1, &n, nullptr);
    return 0;
  }
  wchar_t buf[32];
  const DWORD len = GetEnvironmentVariableW(L"STELVIK_CHILD_SLEEP_MS", buf, 32);
  if (len > 0 && len < 32)
    Sleep(static_cast<DWORD>(std::wcstoul(buf, nullptr, 10)));
  return 7;
}
