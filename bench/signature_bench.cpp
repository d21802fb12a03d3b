// The release signature check (reading the running agent's signer, then
// the system's verification of the release and its chain) on one signed
// executable, side by side with the SHA-512 of the same file that the
// updater computes anyway, in alternating rounds. It prints figures and
// decides nothing.
//
// A Windows program, run under Wine from a build with benchmarks on, on a
// signed copy of the agent (about 2 MB):
//
//   cmake --preset windows -B build/windows-bench -DSTELVIK_BENCH=ON
//   cmake --build build/windows-bench --target signature_bench -j2
//   cp build/windows/src/Stelvik.exe /tmp/signed.exe
//   scripts/sign -certs CERT -key KEY /tmp/signed.exe
//   scripts/wine-run build/windows-bench/bench/signature_bench.exe
//   'Z:\tmp\signed.exe' 21
//
// The file stays in the page cache, so both read from memory; the first
// round of each is shown apart (it loads the system's trust providers).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/files/fs.h"
#include "platform/trust/signature.h"
#include "tools/download.h"

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace stelvik;
  if (argc < 2) {
    std::fprintf(stderr, "usage: signature_bench FILE [ROUNDS]\n");
    return 2;
  }
  const std::string file = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
  std::vector<double> signature;
  std::vector<double> digest;
  std::string publisher;
  for (int i = 0; i <= rounds; ++i) {
    auto start = Clock::now();
    Result<std::optional<std::string>> signer =
        platform::ReadSignerSubject(file);
    Result<platform::FileSignature> verified =
        platform::VerifyFileSignature(file);
    const double check = Millis(Clock::now() - start);
    if (!signer || !verified) {
      std::fprintf(
          stderr, "check failed: %s\n",
          (!signer ? signer.error() : verified.error()).Text().c_str());
      return 1;
    }
    publisher = verified->publisher;

    start = Clock::now();
    Result<platform::File> f = platform::File::OpenForReading(file);
    Result<std::string> hex = f ? Sha512HexOfFile(*f) : Fail(f.error());
    const double hash = Millis(Clock::now() - start);
    if (!hex) {
      std::fprintf(stderr, "digest failed: %s\n", hex.error().Text().c_str());
      return 1;
    }
    if (i == 0) {
      std::printf("first round: signature check %.1f ms, SHA-512 %.1f ms\n",
                  check, hash);
      continue;
    }
    signature.push_back(check);
    digest.push_back(hash);
  }
  std::printf("signer: %s (%s)\n", publisher.c_str(),
              publisher.empty() ? "unsigned" : "signed");
  std::printf("%d rounds, median: signature check %.1f ms, SHA-512 %.1f ms\n",
              rounds, Median(signature), Median(digest));
  std::printf("min/max: signature check %.1f/%.1f ms, SHA-512 %.1f/%.1f ms\n",
              *std::min_element(signature.begin(), signature.end()),
              *std::max_element(signature.begin(), signature.end()),
              *std::min_element(digest.begin(), digest.end()),
              *std::max_element(digest.begin(), digest.end()));
  return 0;
}
