// A release that passes the updater's version check but cannot run as a
// service: it prints the release's version on -v and otherwise ends at once.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-v") == 0)
    std::printf("%s\n", STELVIK_RELEASE_VERSION);
  return 0;
}
