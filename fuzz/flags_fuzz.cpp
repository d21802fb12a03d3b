// Command-line parsing over arbitrary arguments (split at NUL bytes) with
// the agent's options: never crashes, and the usage listing never changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/flags.h"

namespace {

std::string AgentUsage() {
  stelvik::FlagSet flags;
  stelvik::CommandLine cl;
  stelvik::RegisterAgentFlags(flags, cl);
  return flags.Usage("Stelvik.exe");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kUsage = AgentUsage();

  std::vector<std::string> args;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (true) {
    size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos)
      break;
    input.remove_prefix(nul + 1);
  }

  stelvik::FlagSet flags;
  stelvik::CommandLine cl;
  stelvik::RegisterAgentFlags(flags, cl);
  stelvik::FlagParseResult r = flags.Parse(args);

  using Outcome = stelvik::FlagParseResult::Outcome;
  if (r.next > args.size())
    abort();
  if ((r.outcome == Outcome::kError) == r.message.empty())
    abort();
  if (r.outcome == Outcome::kOk && r.next < args.size()) {
    // Parsing may only stop at a word, the empty text or a lone "-", or
    // just after "--".
    const std::string& stop = args[r.next];
    bool word = stop.size() < 2 || stop[0] != '-';
    bool after_dashes = r.next > 0 && args[r.next - 1] == "--";
    if (!word && !after_dashes)
      abort();
  }
  if (flags.Usage("Stelvik.exe") != kUsage)
    abort();
  return 0;
}
