/* The proof for test_dll_search.py that Wine loads a DLL planted beside a
   program: built without the build's system-folder rule, it imports
   VERSION statically and loads each DLL named on its command line by its
   bare name, as a program that trusts the default search would.

     dll_search_control.exe [DLL ...]

   Exits 0 when every DLL loaded, from wherever. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv) {
  DWORD handle = 0;
  int failed = 0;
  int i;
  /* The call keeps the static import; its answer does not matter. */
  GetFileVersionInfoSizeW(L"kernel32.dll", &handle);
  for (i = 1; i < argc; ++i) {
    if (LoadLibraryA(argv[i]) == NULL) {
      fprintf(stderr, "cannot load %s: error %lu\n", argv[i], GetLastError());
      failed = 1;
    }
  }
  return failed;
}
