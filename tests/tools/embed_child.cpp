// Child program for embed_test, compiled into the test's resource tree:
//
//   embed_child args A B ...   prints its arguments after "args" as a JSON
//                              array of strings
//   embed_child interleave     writes o1, e1, o2, e2 (one line each),
//                              alternating standard output and error
//   embed_child exit N         writes "out" and "err" lines, exits with N
//   embed_child big N          writes N bytes to standard output, then
//                              "end" to standard error
//   embed_child handle H       prints the file behind handle value H, or
//                              "invalid"
//   embed_child wait PATH      returns once PATH exists (at most 120 s)
//   embed_child cwd            prints its working folder
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>

namespace {

void Write(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n,
                   nullptr) ||
        n == 0) {
      return;
    }
    bytes.remove_prefix(n);
  }
}

std::string Utf8(std::wstring_view w) {
  if (w.empty())
    return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                          nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                      out.data(), n, nullptr, nullptr);
  return out;
}

std::string JsonText(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"args") {
    std::string out = "[";
    for (int i = 2; i < argc; ++i) {
      if (i > 2)
        out += ",";
      out += JsonText(Utf8(argv[i]));
    }
    Write(STD_OUTPUT_HANDLE, out + "]");
    return 0;
  }
  if (mode == L"interleave") {
    Write(STD_OUTPUT_HANDLE, "o1\n");
    Write(STD_ERROR_HANDLE, "e1\n");
    Write(STD_OUTPUT_HANDLE, "o2\n");
    Write(STD_ERROR_HANDLE, "e2\n");
    return 0;
  }
  if (mode == L"exit" && argc > 2) {
    Write(STD_OUTPUT_HANDLE, "out\n");
    Write(STD_ERROR_HANDLE, "err\n");
    ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)));
  }
  if (mode == L"big" && argc > 2) {
    size_t left = std::wcstoul(argv[2], nullptr, 10);
    const std::string chunk(1000, 'x');
    while (left > 0) {
      const size_t n = left < chunk.size() ? left : chunk.size();
      Write(STD_OUTPUT_HANDLE, std::string_view(chunk).substr(0, n));
      left -= n;
    }
    Write(STD_ERROR_HANDLE, "end");
    return 0;
  }
  if (mode == L"handle" && argc > 2) {
    const auto h = reinterpret_cast<HANDLE>(
        static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetFinalPathNameByHandleW(h, buf, MAX_PATH * 4, 0);
    Write(STD_OUTPUT_HANDLE, n > 0 && n < MAX_PATH * 4
                                 ? Utf8(std::wstring_view(buf, n))
                                 : "invalid");
    return 0;
  }
  if (mode == L"wait" && argc > 2) {
    for (int i = 0; i < 6000; ++i) {
      if (GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES)
        return 0;
      Sleep(20);
    }
    return 2;
  }
  if (mode == L"cwd") {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buf);
    Write(STD_OUTPUT_HANDLE, Utf8(std::wstring_view(buf, n)));
    return 0;
  }
  Write(STD_ERROR_HANDLE, "embed_child: unknown mode\n");
  return 64;
}
