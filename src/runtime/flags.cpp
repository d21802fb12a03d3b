#include "runtime/flags.h"

#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/error.h"
#include "base/format.h"
#include "base/hex.h"

namespace stelvik {
namespace {

constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

Result<bool> ParseBoolValue(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    return false;
  }
  return Fail(kParseError, ErrorKind::kParse);
}

// Underscores may only separate digits, or follow a base prefix, and must
// be followed by a digit. `s` is the number without its sign.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = ToLowerAscii(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (IsDigit(c) || (hex && HexValue(static_cast<char>(c)) >= 0)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0')
        return false;
      saw = '_';
      continue;
    }
    if (saw == '_')
      return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer: optional sign, then decimal, or 0x/0X hex,
// 0o/0O or a leading 0 octal, 0b/0B binary; underscores between digits.
// An overflow is reported as out of range even when a later byte would not
// parse, since digits are read left to right and overflow ends the read.
Result<int64_t> ParseIntValue(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty())
    return Fail(kParseError, ErrorKind::kParse);

  const std::string_view unsigned_text = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it: "0x" alone is octal
    // zero followed by a stray "x".
    char p = s.size() >= 3 ? ToLowerAscii(s[1]) : 0;
    bool prefixed = p == 'b' || p == 'o' || p == 'x';
    base = p == 'b' ? 2 : p == 'x' ? 16 : 8;
    s.remove_prefix(prefixed ? 2 : 1);
  }

  // n >= cutoff means n * base no longer fits.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (unsigned char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = c - '0';
    } else if (const char lower = ToLowerAscii(static_cast<char>(c));
               lower >= 'a' && lower <= 'z') {
      d = static_cast<uint64_t>(lower - 'a' + 10);
    } else {
      return Fail(kParseError, ErrorKind::kParse);
    }
    if (d >= base)
      return Fail(kParseError, ErrorKind::kParse);
    if (n >= cutoff)
      return Fail(kRangeError, ErrorKind::kRange);
    n *= base;
    uint64_t sum = n + d;
    if (sum < n)
      return Fail(kRangeError, ErrorKind::kRange);
    n = sum;
  }
  if (underscores && !UnderscoresOk(unsigned_text)) {
    return Fail(kParseError, ErrorKind::kParse);
  }

  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of INT64_MIN
  if (negative) {
    if (n > kLimit)
      return Fail(kRangeError, ErrorKind::kRange);
    // 0 - n in unsigned arithmetic, then back: exact for n == kLimit too.
    return static_cast<int64_t>(uint64_t{0} - n);
  }
  if (n >= kLimit)
    return Fail(kRangeError, ErrorKind::kRange);
  return static_cast<int64_t>(n);
}

FlagParseResult ParseError(std::string message, size_t next) {
  return {FlagParseResult::Outcome::kError, std::move(message), next};
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.try_emplace(std::move(name), Flag{target, def ? " (default true)" : "",
                                           std::move(help)});
}

void FlagSet::String(std::string name,
                     std::string* target,
                     std::string def,
                     std::string help) {
  std::string note = def.empty() ? "" : " (default " + Quote(def) + ")";
  *target = std::move(def);
  flags_.try_emplace(std::move(name),
                     Flag{target, std::move(note), std::move(help)});
}

void FlagSet::Int64(std::string name,
                    int64_t* target,
                    int64_t def,
                    std::string help) {
  *target = def;
  std::string note = def == 0 ? "" : " (default " + std::to_string(def) + ")";
  flags_.try_emplace(std::move(name),
                     Flag{target, std::move(note), std::move(help)});
}

FlagParseResult FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A word, the empty text and a lone "-" are not options: stop here.
    if (arg.size() < 2 || arg[0] != '-')
      break;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {
        ++i;  // "--" ends the options and is consumed
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    if (name[0] == '-' || name[0] == '=') {
      return ParseError(Format("bad flag syntax: %s", arg), i);
    }
    ++i;

    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        return {FlagParseResult::Outcome::kHelp, "", i};
      }
      return ParseError(Format("flag provided but not defined: -%s", name), i);
    }
    Flag& flag = it->second;

    if (bool** target = std::get_if<bool*>(&flag.target)) {
      // A boolean takes a value only when joined with "=": "-v false" is
      // the option followed by a word.
      if (!has_value) {
        **target = true;
        continue;
      }
      Result<bool> b = ParseBoolValue(value);
      if (!b) {
        return ParseError(Format("invalid boolean value %q for -%s: %v", value,
                                 name, b.error()),
                          i);
      }
      **target = *b;
      continue;
    }

    // Text and integer options take the next argument whatever it holds.
    if (!has_value) {
      if (i == args.size()) {
        return ParseError(Format("flag needs an argument: -%s", name), i);
      }
      value = args[i++];
    }
    if (std::string** target = std::get_if<std::string*>(&flag.target)) {
      **target = std::string(value);
      continue;
    }
    Result<int64_t> n = ParseIntValue(value);
    if (!n) {
      return ParseError(
          Format("invalid value %q for flag -%s: %v", value, name, n.error()),
          i);
    }
    *std::get<int64_t*>(flag.target) = *n;
  }
  return {FlagParseResult::Outcome::kOk, "", i};
}

std::string FlagSet::Usage(std::string_view program_path) const {
  std::string out = "Usage of ";
  out += program_path;
  out += ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (std::holds_alternative<std::string*>(flag.target)) {
      entry += " string";
    } else if (std::holds_alternative<int64_t*>(flag.target)) {
      entry += " int";
    }
    // Short entries keep the help on their own line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += flag.help;
    entry += flag.default_note;
    entry += '\n';
    out += entry;
  }
  return out;
}

void RegisterAgentFlags(FlagSet& flags, CommandLine& cl) {
  flags.Bool("version", &cl.showVersion, false, "print version and exit");
  flags.Bool("v", &cl.showVersion, false, "print version and exit (shorthand)");
  flags.Bool("install", &cl.install, false, "install agent if not present");
  flags.Bool("i", &cl.install, false,
             "install agent if not present (shorthand)");
  flags.Bool("uninstall", &cl.uninstall, false, "uninstall agent if present");
  flags.Bool("u", &cl.uninstall, false,
             "uninstall agent if present (shorthand)");
  flags.Bool("package", &cl.package, false,
             "with -install: as the MSI package runs it, an installed agent "
             "is upgraded in place");
  flags.String("diagnostics", &cl.diagnostics, "",
               "write a support bundle to this ZIP file (needs administrator "
               "rights)");
  flags.Bool("status", &cl.status, false,
             "print whether this machine's agent is healthy (exit code 0) or "
             "not (3)");
  flags.Bool("json", &cl.json, false, "with -status: print one JSON object");
  flags.String("service", &cl.serviceUrl, "", "web service URL");
  flags.String("s", &cl.serviceUrl, "", "web service URL (shorthand)");
  flags.String("token", &cl.token, "", "authentication token");
  flags.String("t", &cl.token, "", "authentication token (shorthand)");
  flags.String("tag", &cl.tag, "stable", "agent tag");
  flags.String("g", &cl.tag, "stable", "agent tag (shorthand)");
  flags.Int64("log-level", &cl.logLevel, 1,
              "set log level (0=DEBUG, 1=INFO, 2=WARN, 3=ERROR)");
}

}  // namespace stelvik
