/*
 * Tests the command-line parser. FlagSet registers bool, string and int64 options bound to caller
 * variables, and RegisterAgentFlags binds the agent's options to a CommandLine. Usage lists the
 * options sorted by name. Parse returns an outcome (ok, help or error), a message, and next, the
 * index of the first argument it did not use. The cases fix the accepted syntax, where parsing
 * stops, the exact error texts, and the integer forms that -log-level accepts.
 */
#include "runtime/flags.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace stelvik {
namespace {

using Outcome = FlagParseResult::Outcome;
using Args = std::vector<std::string>;

struct Parsed {
  CommandLine cl;
  FlagParseResult result;
};

// Registration and parsing both happen here, so the FlagSet need not outlive the call. The caller
// reads only what Parse stored in p.cl and p.result.
Parsed ParseAgent(const Args& args) {
  Parsed p;
  FlagSet flags;
  RegisterAgentFlags(flags, p.cl);
  p.result = flags.Parse(args);
  return p;
}

// Brackets each argument so empty ones and ones holding spaces stay visible in failure traces. For
// example, {"", "-x"} shows as [][-x].
std::string Describe(const Args& args) {
  std::string s;
  for (const std::string& a : args)
    s += "[" + a + "]";
  return s;
}

TEST(FlagsTest, AgentUsageListing) {
  FlagSet flags;
  CommandLine cl;
  RegisterAgentFlags(flags, cl);
  // Names are sorted, so the short and long forms of an option appear apart. A boolean with a
  // one-letter name has its help on the same line after a tab; every other option gets it on the
  // next line after four spaces and a tab.
  const std::string expected =
      "Usage of C:\\Program Files\\Stelvik\\Stelvik.exe:\n"
      "  -diagnostics string\n"
      "    \twrite a support bundle to this ZIP file (needs administrator "
      "rights)\n"
      "  -g string\n"
      "    \tagent tag (shorthand) (default \"stable\")\n"
      "  -i\tinstall agent if not present (shorthand)\n"
      "  -install\n"
      "    \tinstall agent if not present\n"
      "  -json\n"
      "    \twith -status: print one JSON object\n"
      "  -log-level int\n"
      "    \tset log level (0=DEBUG, 1=INFO, 2=WARN, 3=ERROR) (default 1)\n"
      "  -package\n"
      "    \twith -install: as the MSI package runs it, an installed agent is "
      "upgraded in place\n"
      "  -s string\n"
      "    \tweb service URL (shorthand)\n"
      "  -service string\n"
      "    \tweb service URL\n"
      "  -status\n"
      "    \tprint whether this machine's agent is healthy (exit code 0) or "
      "not (3)\n"
      "  -t string\n"
      "    \tauthentication token (shorthand)\n"
      "  -tag string\n"
      "    \tagent tag (default \"stable\")\n"
      "  -token string\n"
      "    \tauthentication token\n"
      "  -u\tuninstall agent if present (shorthand)\n"
      "  -uninstall\n"
      "    \tuninstall agent if present\n"
      "  -v\tprint version and exit (shorthand)\n"
      "  -version\n"
      "    \tprint version and exit\n";
  EXPECT_EQ(flags.Usage("C:\\Program Files\\Stelvik\\Stelvik.exe"), expected);
}

TEST(FlagsTest, UsageDefaultsAndLayout) {
  FlagSet flags;
  bool b1 = false, b2 = false;
  std::string s1, s2;
  int64_t n1 = 0, n2 = 0;
  flags.Bool("z", &b1, false, "off");
  flags.Bool("on", &b2, true, "on");
  flags.String("e", &s1, "", "empty");
  flags.String("q", &s2, "a \"b\"\n", "quoted");
  flags.Int64("n", &n1, 0, "zero");
  flags.Int64("m", &n2, -7, "negative");
  // Registration stores the defaults into the targets.
  EXPECT_TRUE(b2);
  EXPECT_EQ(s2, "a \"b\"\n");
  EXPECT_EQ(n2, -7);
  // A default is shown only when it differs from false, empty or 0. A string default is quoted,
  // with its quotes and newline escaped.
  EXPECT_EQ(flags.Usage("p"),
            "Usage of p:\n"
            "  -e string\n    \tempty\n"
            "  -m int\n    \tnegative (default -7)\n"
            "  -n int\n    \tzero\n"
            "  -on\n    \ton (default true)\n"
            "  -q string\n    \tquoted (default \"a \\\"b\\\"\\n\")\n"
            "  -z\toff\n");
}

TEST(FlagsTest, DefaultsWithoutArguments) {
  Parsed p = ParseAgent({});
  EXPECT_EQ(p.result.outcome, Outcome::kOk);
  // With no arguments there is nothing to use up, so next is 0.
  EXPECT_EQ(p.result.next, 0u);
  EXPECT_FALSE(p.cl.showVersion);
  EXPECT_FALSE(p.cl.install);
  EXPECT_FALSE(p.cl.uninstall);
  EXPECT_EQ(p.cl.serviceUrl, "");
  EXPECT_EQ(p.cl.token, "");
  EXPECT_EQ(p.cl.tag, "stable");
  // 1 is the INFO level, the same as the -log-level default in the usage listing.
  EXPECT_EQ(p.cl.logLevel, 1);
}

// Expected values after a successful parse; unset fields keep defaults.
struct ValidCase {
  Args args;
  // The index of the first argument Parse left unread; arguments from there on belong to the
  // caller.
  size_t next;
  bool showVersion = false;
  bool install = false;
  bool uninstall = false;
  std::string serviceUrl = "";
  std::string token = "";
  std::string tag = "stable";
  int64_t logLevel = 1;
};

TEST(FlagsTest, ValidCommandLines) {
  // For example, in {"-t", "x", "y", "-bogus"} the -t option takes x and parsing stops at y, so
  // next is 2 and -bogus is never checked. A "--" is used up, while a lone "-" or an empty
  // argument is not.
  const ValidCase cases[] = {
      {.args = {"-version"}, .next = 1, .showVersion = true},
      {.args = {"--v"}, .next = 1, .showVersion = true},
      {.args = {"-version", "-install"},
       .next = 2,
       .showVersion = true,
       .install = true},
      {.args = {"-i", "-u"}, .next = 2, .install = true, .uninstall = true},
      {.args = {"--install", "--uninstall"},
       .next = 2,
       .install = true,
       .uninstall = true},
      // Boolean values joined with "=".
      {.args = {"-v=1"}, .next = 1, .showVersion = true},
      {.args = {"-v=t"}, .next = 1, .showVersion = true},
      {.args = {"-v=T"}, .next = 1, .showVersion = true},
      {.args = {"-v=TRUE"}, .next = 1, .showVersion = true},
      {.args = {"-v=true"}, .next = 1, .showVersion = true},
      {.args = {"-v=True"}, .next = 1, .showVersion = true},
      {.args = {"-v", "-v=0"}, .next = 2},
      {.args = {"-v", "-v=f"}, .next = 2},
      {.args = {"-v", "-v=F"}, .next = 2},
      {.args = {"-v", "-v=FALSE"}, .next = 2},
      {.args = {"-v", "-v=false"}, .next = 2},
      {.args = {"--v", "--version=False"}, .next = 2},
      // A boolean never takes the next argument: "false" is a plain word.
      {.args = {"-install", "false", "-u"}, .next = 1, .install = true},
      // Text values joined or as the next argument, whatever it holds.
      {.args = {"-service", "https://x.test", "-token=abc"},
       .next = 3,
       .serviceUrl = "https://x.test",
       .token = "abc"},
      {.args = {"-t", "-install"}, .next = 2, .token = "-install"},
      {.args = {"--token", "--"}, .next = 2, .token = "--"},
      {.args = {"-t", "-"}, .next = 2, .token = "-"},
      {.args = {"-t", ""}, .next = 2, .token = ""},
      {.args = {"-token=a=b"}, .next = 1, .token = "a=b"},
      {.args = {"-tag="}, .next = 1, .tag = ""},
      {.args = {"-g", "beta"}, .next = 2, .tag = "beta"},
      {.args = {"-s", "\xff\xfe ü"}, .next = 2, .serviceUrl = "\xff\xfe ü"},
      // Long and short names share a value; the later one wins.
      {.args = {"-s", "a", "-service", "b"}, .next = 4, .serviceUrl = "b"},
      {.args = {"-service", "b", "-s", "a"}, .next = 4, .serviceUrl = "a"},
      {.args = {"-t=x", "--token", "y"}, .next = 3, .token = "y"},
      {.args = {"-g=a", "-tag=b", "-g=c"}, .next = 3, .tag = "c"},
      {.args = {"-version", "-v=false"}, .next = 2},
      {.args = {"-log-level", "3", "-log-level=0"}, .next = 3, .logLevel = 0},
      {.args = {"-log-level", "-5"}, .next = 2, .logLevel = -5},
      // Parsing stops at a word, at a lone "-", after "--" (consumed).
      {.args = {"enrol", "-install"}, .next = 0},
      {.args = {"-v", "enrol", "-install"}, .next = 1, .showVersion = true},
      {.args = {"-", "-install"}, .next = 0},
      {.args = {"", "-install"}, .next = 0},
      {.args = {"--", "-install"}, .next = 1},
      {.args = {"-u", "--", "--", "-i"}, .next = 2, .uninstall = true},
      {.args = {"-t", "x", "y", "-bogus"}, .next = 2, .token = "x"},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    Parsed p = ParseAgent(c.args);
    // An ok outcome always comes with an empty message.
    ASSERT_EQ(p.result.outcome, Outcome::kOk) << p.result.message;
    EXPECT_EQ(p.result.message, "");
    EXPECT_EQ(p.result.next, c.next);
    EXPECT_EQ(p.cl.showVersion, c.showVersion);
    EXPECT_EQ(p.cl.install, c.install);
    EXPECT_EQ(p.cl.uninstall, c.uninstall);
    EXPECT_EQ(p.cl.serviceUrl, c.serviceUrl);
    EXPECT_EQ(p.cl.token, c.token);
    EXPECT_EQ(p.cl.tag, c.tag);
    EXPECT_EQ(p.cl.logLevel, c.logLevel);
  }
}

// Messages name the flag with one dash whatever was typed, and drop anything after '='; for
// example --bogus=1 is reported as -bogus. Names are case-sensitive, and '_' does not match '-'. A
// bad value is quoted with escapes. A boolean's error says "invalid boolean value", and three
// dashes or an empty name give "bad flag syntax".
TEST(FlagsTest, ErrorLines) {
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-V"}, "flag provided but not defined: -V"},
      {{"-log_level=1"}, "flag provided but not defined: -log_level"},
      {{"-version", "-nope", "-x"}, "flag provided but not defined: -nope"},
      {{"-token"}, "flag needs an argument: -token"},
      {{"--s"}, "flag needs an argument: -s"},
      {{"-v", "-log-level"}, "flag needs an argument: -log-level"},
      {{"-log-level", "high"},
       "invalid value \"high\" for flag -log-level: parse error"},
      {{"--log-level=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -log-level: value "
       "out of range"},
      {{"-log-level="}, "invalid value \"\" for flag -log-level: parse error"},
      {{"-log-level", "a\"b\n"},
       "invalid value \"a\\\"b\\n\" for flag -log-level: parse error"},
      {{"-log-level", "\xff"},
       "invalid value \"\\xff\" for flag -log-level: parse error"},
      {{"-version=maybe"},
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"--i=yes"}, "invalid boolean value \"yes\" for -i: parse error"},
      {{"-u=tRUE"}, "invalid boolean value \"tRUE\" for -u: parse error"},
      {{"-u= true"}, "invalid boolean value \" true\" for -u: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"--=version"}, "bad flag syntax: --=version"},
      {{"-v", "---install=1"}, "bad flag syntax: ---install=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    Parsed p = ParseAgent(c.args);
    EXPECT_EQ(p.result.outcome, Outcome::kError);
    EXPECT_EQ(p.result.message, c.message);
  }
}

// When no flag named h or help is registered, -h and -help in either dash form, even with a value,
// give kHelp. Arguments after them are not read, so the -bogus after -h is not an error.
TEST(FlagsTest, HelpRequests) {
  const Args cases[] = {
      {"-h"},
      {"-help"},
      {"--h"},
      {"--help"},
      {"-help=1"},
      {"-v", "-h", "-bogus"},
      {"-t", "x", "--help"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(Describe(args));
    EXPECT_EQ(ParseAgent(args).result.outcome, Outcome::kHelp);
  }
  // Earlier errors win; after a stop nothing is read.
  EXPECT_EQ(ParseAgent({"-bogus", "-h"}).result.outcome, Outcome::kError);
  EXPECT_EQ(ParseAgent({"word", "-h"}).result.outcome, Outcome::kOk);
  EXPECT_EQ(ParseAgent({"--", "-help"}).result.outcome, Outcome::kOk);
  // The value of a text option is never an option.
  Parsed p = ParseAgent({"-t", "-h"});
  EXPECT_EQ(p.result.outcome, Outcome::kOk);
  // The token takes "-h" as its value, because a text option always takes the next argument.
  EXPECT_EQ(p.cl.token, "-h");
}

// Registering a flag named h takes over -h, while -help is still a help request because only h is
// registered.
TEST(FlagsTest, RegisteredHelpNameIsAnOrdinaryOption) {
  FlagSet flags;
  bool h = false;
  flags.Bool("h", &h, false, "hosts");
  FlagParseResult r = flags.Parse(Args{"-h"});
  EXPECT_EQ(r.outcome, Outcome::kOk);
  EXPECT_TRUE(h);
  EXPECT_EQ(flags.Parse(Args{"-help"}).outcome, Outcome::kHelp);
}

// Accepts an optional sign, the prefixes 0x, 0o and 0b in either case, a leading 0 for octal, and
// single underscores between digits or after a prefix. For example, 0x_ff gives 255, 017 gives 15
// and 0_7 gives 7. 08 is a parse error because 8 is not an octal digit.
TEST(FlagsTest, IntegerForms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::string kParse = "parse error";
  const std::string kRange = "value out of range";
  const struct {
    std::string text;
    // An empty error text is used only with a value that is expected to succeed.
    std::optional<int64_t> value;  // nullopt: error
    std::string error = "";
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"00", 0},
      {"7", 7},
      {"+42", 42},
      {"-42", -42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"+0xA", 10},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"-017", -15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"-1_0", -10},
      {"0x_ff", 255},
      {"0xF_F", 255},
      {"0b_1_0", 2},
      {"0o_7", 7},
      {"0_7", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0b" + std::string(63, '1'), kMax},
      {"0777777777777777777777", kMax},
      {"", std::nullopt, kParse},
      {"+", std::nullopt, kParse},
      {"-", std::nullopt, kParse},
      {"--1", std::nullopt, kParse},
      {"+-1", std::nullopt, kParse},
      {" 1", std::nullopt, kParse},
      {"1 ", std::nullopt, kParse},
      {"1.5", std::nullopt, kParse},
      {"1e3", std::nullopt, kParse},
      {"abc", std::nullopt, kParse},
      {"0x", std::nullopt, kParse},
      {"0b", std::nullopt, kParse},
      {"0o", std::nullopt, kParse},
      {"0xg", std::nullopt, kParse},
      {"08", std::nullopt, kParse},
      {"0o8", std::nullopt, kParse},
      {"0b2", std::nullopt, kParse},
      {"0d10", std::nullopt, kParse},
      {"_1", std::nullopt, kParse},
      {"1_", std::nullopt, kParse},
      {"1__0", std::nullopt, kParse},
      {"0_", std::nullopt, kParse},
      {"0x_", std::nullopt, kParse},
      {"0x1_", std::nullopt, kParse},
      {"-_1", std::nullopt, kParse},
      {"_", std::nullopt, kParse},
      {"1_x", std::nullopt, kParse},
      {"\xd9\xa1", std::nullopt, kParse},
      {"9223372036854775808", std::nullopt, kRange},
      {"-9223372036854775809", std::nullopt, kRange},
      {"0x8000000000000000", std::nullopt, kRange},
      {"18446744073709551615", std::nullopt, kRange},
      {"18446744073709551616", std::nullopt, kRange},
      {"-18446744073709551616", std::nullopt, kRange},
      {"0x1_0000_0000_0000_0000", std::nullopt, kRange},
      // Overflow is found while reading digits, before later bad bytes.
      {"99999999999999999999x", std::nullopt, kRange},
      {"99999999999999999999_", std::nullopt, kRange},
      // 2^63 fits while reading but not as a signed value, so the
      // underscore check comes first.
      {"9223372036854775808_", std::nullopt, kParse},
  };
  // The magnitude 2^63 is accepted only with a minus sign: -0x8000000000000000 gives the minimum,
  // while 0x8000000000000000 is out of range. 18446744073709551615 fits in 64 unsigned bits but
  // not in int64, so it is also out of range.
  for (const auto& c : cases) {
    SCOPED_TRACE("value [" + c.text + "]");
    // Every text goes through -log-level, which is this set's int64 option. A failure message ends
    // with ": " followed by the reason.
    Parsed p = ParseAgent({"-log-level", c.text});
    if (c.value) {
      ASSERT_EQ(p.result.outcome, Outcome::kOk) << p.result.message;
      EXPECT_EQ(p.cl.logLevel, *c.value);
    } else {
      EXPECT_EQ(p.result.outcome, Outcome::kError);
      EXPECT_TRUE(p.result.message.ends_with(": " + c.error))
          << p.result.message;
    }
  }
}

// A second registration under the same name is ignored. Parsing writes only the first target, the
// second keeps its default, and Usage lists the first description once.
TEST(FlagsTest, DuplicateNameKeepsFirstEntry) {
  FlagSet flags;
  std::string first, second;
  flags.String("name", &first, "", "first");
  flags.String("name", &second, "", "second");
  EXPECT_EQ(flags.Parse(Args{"-name", "x"}).outcome, Outcome::kOk);
  EXPECT_EQ(first, "x");
  EXPECT_EQ(second, "");
  EXPECT_EQ(flags.Usage("p"), "Usage of p:\n  -name string\n    \tfirst\n");
}

}  // namespace
}  // namespace stelvik
