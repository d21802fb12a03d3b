// Runs a program the way an account without administrator rights would:
// with this process's token restricted so that Administrators
// (S-1-5-32-544) counts for denying only, as in the filtered token of an
// administrator without elevation. Waits for it and ends with its exit
// code.
//
//   unelevated.exe PROGRAM [ARGS ...]
//
// The program's command line is the text after this program's name,
// passed through unchanged.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

int Failed(const char* what) {
  std::fprintf(stderr, "unelevated: %s failed: %lu\n", what, GetLastError());
  return 2;
}

}  // namespace

int wmain() {
  // The raw command line after our own name, quoted or not.
  std::wstring line = GetCommandLineW();
  size_t at = 0;
  if (!line.empty() && line[0] == L'"') {
    at = line.find(L'"', 1);
    at = at == std::wstring::npos ? line.size() : at + 1;
  } else {
    at = line.find(L' ');
    at = at == std::wstring::npos ? line.size() : at;
  }
  while (at < line.size() && line[at] == L' ')
    ++at;
  std::wstring child = line.substr(at);
  if (child.empty()) {
    std::fputs("usage: unelevated PROGRAM [ARGS ...]\n", stderr);
    return 2;
  }

  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY,
                        &token)) {
    return Failed("OpenProcessToken");
  }
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size))
    return Failed("CreateWellKnownSid");
  SID_AND_ATTRIBUTES disable{sid, 0};
  HANDLE restricted = nullptr;
  if (!CreateRestrictedToken(token, 0, 1, &disable, 0, nullptr, 0, nullptr,
                             &restricted)) {
    return Failed("CreateRestrictedToken");
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessAsUserW(restricted, nullptr, child.data(), nullptr, nullptr,
                            TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return Failed("CreateProcessAsUserW");
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 2;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(restricted);
  CloseHandle(token);
  return static_cast<int>(code);
}
