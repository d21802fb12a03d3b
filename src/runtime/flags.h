// Command-line options: a set of named boolean, text and integer options,
// each bound to a variable, the parser for the arguments after the program
// path, and the usage listing printed with -h or after a parse error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace stelvik {

// What Parse found. For kError, `message` is the one line to print before
// the usage listing (the process then ends with exit code 2); for kHelp the
// caller prints the usage listing and ends with exit code 0.
struct FlagParseResult {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  std::string message;
  // Index of the first argument not taken as an option or option value.
  size_t next = 0;
};

class FlagSet {
 public:
  // Register an option under `name` (no leading hyphen, no "=", not
  // empty, not beginning with "-"), bound to `target`, which is set to
  // `def` now. Two names may share one target; the later one on the
  // command line wins. A name registered twice keeps its first entry.
  void Bool(std::string name, bool* target, bool def, std::string help);
  void String(std::string name,
              std::string* target,
              std::string def,
              std::string help);
  void Int64(std::string name, int64_t* target, int64_t def, std::string help);

  // Parses `args` (the arguments after the program path, UTF-8), storing
  // values into the bound targets. Stops at the first argument that is not
  // an option, at a lone "-", after "--", or at the first error.
  FlagParseResult Parse(std::span<const std::string> args);

  // The usage listing: "Usage of <program_path>:" and one entry per
  // registered name in ascending byte order, each ending in a line feed.
  std::string Usage(std::string_view program_path) const;

 private:
  struct Flag {
    std::variant<bool*, std::string*, int64_t*> target;
    std::string default_note;  // " (default ...)", empty for a zero default
    std::string help;
  };
  std::map<std::string, Flag, std::less<>> flags_;
};

// The values the agent's command line sets.
struct CommandLine {
  bool showVersion = false;
  bool install = false;
  bool uninstall = false;
  bool package = false;
  // The support bundle's path (-diagnostics); empty when not asked for.
  std::string diagnostics;
  // -status, and -json for one JSON object in place of the text.
  bool status = false;
  bool json = false;
  std::string serviceUrl;
  std::string token;
  std::string tag = "stable";
  int64_t logLevel = 1;
};

// Registers the agent's options (long and short names) bound to `cl`.
void RegisterAgentFlags(FlagSet& flags, CommandLine& cl);

}  // namespace stelvik
