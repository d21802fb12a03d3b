// Prints the owner and access list of a file or folder in the system's
// text form (SDDL), for test_service.py: acl_probe PATH
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files/access.h"
#include "platform/processes/process.h"

int main() {
  const std::vector<std::string> args = stelvik::platform::CommandLineArgs();
  if (args.size() != 2) {
    std::fputs("usage: acl_probe PATH\n", stderr);
    return 2;
  }
  auto text = stelvik::platform::SecurityText(args[1]);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", text->c_str());
  return 0;
}
