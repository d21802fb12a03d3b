// Test launcher, run under Wine: starts a program with extra environment
// variables, waits for it, and writes its full exit code to a file (the
// Linux side of Wine sees only the low 8 bits).
//
//   launcher.exe EXITFILE [NAME=VALUE ...] -- PROGRAM [ARGS ...]
//
// The program's command line is the launcher's own text after "--",
// passed through unchanged. Creating the file EXITFILE.stop ends the
// program at once (TerminateProcess, exit code 137), as a crash or a
// power cut would.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fputs(
        "usage: launcher EXITFILE [NAME=VALUE ...] -- PROGRAM [ARGS ...]\n",
        stderr);
    return 2;
  }
  const wchar_t* exit_file = argv[1];
  int i = 2;
  for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) {
    std::wstring pair = argv[i];
    const size_t eq = pair.find(L'=');
    if (eq == std::wstring::npos)
      return 2;
    SetEnvironmentVariableW(pair.substr(0, eq).c_str(),
                            pair.substr(eq + 1).c_str());
  }
  // The raw command line after " -- ", so quoting stays exactly as given.
  std::wstring line = GetCommandLineW();
  const size_t sep = line.find(L" -- ");
  if (sep == std::wstring::npos || i + 1 >= argc)
    return 2;
  std::wstring child = line.substr(sep + 4);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Wine under load now and then fails a process start with
  // ERROR_INTERNAL_ERROR; that is the test bed, not the program under
  // test, so such a start is tried again after a short pause.
  DWORD error = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    std::wstring command = child;
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                       nullptr, nullptr, &si, &pi)) {
      error = 0;
      break;
    }
    error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR)
      break;
    Sleep(250 * (attempt + 1));
  }
  if (error != 0) {
    std::fprintf(stderr, "launcher: cannot start program: error %lu\n", error);
    return 3;
  }
  CloseHandle(pi.hThread);
  const std::wstring stop_file = std::wstring(exit_file) + L".stop";
  while (WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
    if (GetFileAttributesW(stop_file.c_str()) != INVALID_FILE_ATTRIBUTES) {
      TerminateProcess(pi.hProcess, 137);
      WaitForSingleObject(pi.hProcess, INFINITE);
      break;
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  FILE* f = _wfopen(exit_file, L"w");
  if (f != nullptr) {
    std::fprintf(f, "%lu", code);
    std::fclose(f);
  }
  return static_cast<int>(code & 0xFF);
}
