// ExtractOnce on a resource of 25,533,992 bytes (the size of the real
// osqueryi.exe): the first write of the tool, then the reuse test against
// the identical file, each with a fresh manager. It prints figures and
// decides nothing.
//
// A Windows program, run under Wine from a build with benchmarks on; cmp(1)
// on the same two files, run natively, is the yardstick for the reuse test
// (Wine starts Unix programs but hands out no process handle to wait on,
// so the program cannot time cmp itself):
//
//   cmake --preset windows -B build/windows-bench -DSTELVIK_BENCH=ON
//   cmake --build build/windows-bench --target embed_bench -j2
//   scripts/wine-run build/windows-bench/bench/embed_bench.exe
//   'Z:\tmp\stelvik-bench' cd /tmp/stelvik-bench; TIMEFORMAT=%3R for i in 1 2 3
//   4 5 6 7; do time cmp Halvane-Stelvik/embed/osqueryi.exe resource.bin; done
//
// The folder (created if missing) becomes the system temporary folder, so
// the tool lands in Halvane-Stelvik\embed in it; a copy of the resource is
// written beside it as cmp's other file. Both stay in the page cache, so
// the reuse test and cmp both read from memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/core/win.h"
#include "platform/files/fs.h"
#include "platform/files/replace.h"
#include "tools/embed.h"

namespace {

using stelvik::EmbeddedBinaryManager;
using stelvik::ResourceFS;
namespace platform = stelvik::platform;

constexpr int kRounds = 7;
constexpr const char* kResource = "embed/windows/osqueryi.exe";

double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The host's name of a path on drive Z:.
std::string UnixPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path.substr(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Drive Z: is the host's root, where cmp finds the files.
  if (argc != 2 || std::string(argv[1]).rfind("Z:", 0) != 0) {
    std::fprintf(stderr, "usage: embed_bench Z:\\folder\n");
    return 2;
  }
  const std::string root = argv[1];
  if (auto s = platform::CreateDirs(root); !s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  SetEnvironmentVariableW(L"TEMP", platform::Wide(root).c_str());
  SetEnvironmentVariableW(L"TMP", platform::Wide(root).c_str());

  auto res = ResourceFS().Open(kResource);
  if (!res) {
    std::fprintf(stderr, "%s\n", res.error().Text().c_str());
    return 1;
  }
  const double mb = static_cast<double>(*(*res)->Size()) / 1e6;
  const std::string copy = stelvik::JoinPath(root, "resource.bin");
  {
    std::string bytes;
    char buf[1 << 16];
    for (;;) {
      auto n = (*res)->Read(buf, sizeof buf);
      if (!n || *n == 0)
        break;
      bytes.append(buf, *n);
    }
    if (auto s = platform::WriteFileReplacing(copy, bytes); !s) {
      std::fprintf(stderr, "%s\n", s.error().Text().c_str());
      return 1;
    }
  }

  std::vector<double> writes, reuses;
  std::string tool;
  for (int round = 0; round < kRounds; ++round) {
    if (!tool.empty())
      (void)platform::RemoveFile(tool);

    EmbeddedBinaryManager first;
    auto t0 = std::chrono::steady_clock::now();
    auto path = first.ExtractOnce(kResource);
    auto t1 = std::chrono::steady_clock::now();
    if (!path) {
      std::fprintf(stderr, "%s\n", path.error().Text().c_str());
      return 1;
    }
    tool = *path;
    writes.push_back(Millis(t1 - t0));

    EmbeddedBinaryManager again;
    t0 = std::chrono::steady_clock::now();
    auto reused = again.ExtractOnce(kResource);
    t1 = std::chrono::steady_clock::now();
    if (!reused) {
      std::fprintf(stderr, "%s\n", reused.error().Text().c_str());
      return 1;
    }
    reuses.push_back(Millis(t1 - t0));
  }

  const double w = Median(writes), r = Median(reuses);
  std::printf("resource: %.1f MB, medians of %d rounds\n", mb, kRounds);
  std::printf("ExtractOnce, first write: %8.1f ms  %6.0f MB/s\n", w,
              mb / w * 1e3);
  std::printf("ExtractOnce, reuse test:  %8.1f ms  %6.0f MB/s\n", r,
              mb / r * 1e3);
  std::printf("files for cmp: %s %s\n", UnixPath(tool).c_str(),
              UnixPath(copy).c_str());
  return 0;
}
