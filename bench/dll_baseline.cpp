// The baseline of bench/service_bench.py: a Windows program that does
// nothing but load the system DLLs the agent links and wait, so that its
// memory under Wine is what those DLLs and the runtime cost by themselves.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int main() {
  const wchar_t* dlls[] = {L"shell32.dll",  L"winhttp.dll", L"bcrypt.dll",
                           L"ws2_32.dll",   L"secur32.dll", L"crypt32.dll",
                           L"advapi32.dll", L"wintrust.dll"};
  for (const wchar_t* dll : dlls) {
    if (LoadLibraryW(dll) == nullptr)
      return 1;
  }
  Sleep(INFINITE);
}
