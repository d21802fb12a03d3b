// Child program for process_test:
//
//   process_child              sleeps the milliseconds that the environment
//                              variable STELVIK_CHILD_SLEEP_MS gives (none
//                              when unset), then exits with code 7
//   process_child injob        prints 1 when it runs in a job, else 0
//   process_child flood        writes 64 KiB of 'e' to standard error,
//                              64 KiB of 'o' to standard output, then 64 KiB
//                              of 'E' to standard error, and exits with 0
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstring>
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
  if (mode == L"flood") {
    // Each part is far more than a pipe holds: a reader that waits on one
    // pipe while the other is full never sees the child end.
    static char part[64 * 1024];
    const auto write = [](DWORD which, char c) {
      std::memset(part, c, sizeof part);
      DWORD n = 0;
      for (DWORD at = 0; at < sizeof part; at += n) {
        if (!WriteFile(GetStdHandle(which), part + at, sizeof part - at, &n,
                       nullptr)) {
          ExitProcess(2);
        }
      }
    };
    write(STD_ERROR_HANDLE, 'e');
    write(STD_OUTPUT_HANDLE, 'o');
    write(STD_ERROR_HANDLE, 'E');
    return 0;
  }
  wchar_t buf[32];
  const DWORD len = GetEnvironmentVariableW(L"STELVIK_CHILD_SLEEP_MS", buf, 32);
  if (len > 0 && len < 32)
    Sleep(static_cast<DWORD>(std::wcstoul(buf, nullptr, 10)));
  return 7;
}
