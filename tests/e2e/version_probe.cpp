// Prints the version information of a file as the system reads it
// (GetFileVersionInfoW, VerQueryValueW), for test_version_resource.py:
//
//   version_probe.exe FILE
//
// Lines "fixed FileVersion = a.b.c.d", "fixed ProductVersion = a.b.c.d",
// then "<table>/<name> = <text>" for each text of the first language the
// file lists, the same keys as pe_version.py.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Converts in two passes. The first asks for the size, which counts the terminating null, so "abc"
// gives 4. The second fills a buffer of that size, and the resize drops the null to leave 3 bytes.
// A size of 0 (failure) or 1 (empty text) gives "".
std::string Utf8(const wchar_t* text) {
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1)
    return "";
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(size - 1);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: version_probe FILE\n", stderr);
    return 2;
  }
  DWORD ignored = 0;
  // The handle output is not used; a size of 0 means the file's version information could not be
  // obtained, and the system's error code is printed.
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) {
    std::fprintf(stderr, "GetFileVersionInfoSizeW failed: %lu\n",
                 GetLastError());
    return 1;
  }
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(argv[1], 0, size, block.data())) {
    std::fprintf(stderr, "GetFileVersionInfoW failed: %lu\n", GetLastError());
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The root query "\\" yields the fixed block; the length check rejects a block too short to read
  // as VS_FIXEDFILEINFO.
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed),
                      &len) ||
      len < sizeof *fixed) {
    std::fputs("no fixed file information\n", stderr);
    return 1;
  }
  // Each 32-bit field holds two 16-bit parts, high word first, so a dwFileVersionMS of 0x00010002
  // prints as "1.2".
  std::printf("fixed FileVersion = %u.%u.%u.%u\n",
              HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
              HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  std::printf(
      "fixed ProductVersion = %u.%u.%u.%u\n", HIWORD(fixed->dwProductVersionMS),
      LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
      LOWORD(fixed->dwProductVersionLS));
  struct LangCodePage {
    WORD lang;
    WORD code_page;
  }* translation = nullptr;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &len) ||
      len < sizeof *translation) {
    std::fputs("no translation\n", stderr);
    return 1;
  }
  wchar_t table[16];
  // Only the first language and code page are used, each as four lower-case hex digits: 0x0409 and
  // 0x04b0 give "040904b0". The 16 wide characters hold the 8 digits and the null.
  swprintf(table, 16, L"%04x%04x", translation->lang, translation->code_page);
  for (const wchar_t* name :
       {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
        L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    const std::wstring query =
        std::wstring(L"\\StringFileInfo\\") + table + L"\\" + name;
    wchar_t* value = nullptr;
    // A name the file does not hold is skipped without a line, and the exit code stays 0.
    if (VerQueryValueW(block.data(), query.c_str(),
                       reinterpret_cast<void**>(&value), &len)) {
      std::printf("%s/%s = %s\n", Utf8(table).c_str(), Utf8(name).c_str(),
                  Utf8(value).c_str());
    }
  }
  return 0;
}
