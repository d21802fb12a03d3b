/*
 * Tests Windows-style argument quoting, checking each quoted form both as text and by splitting it
 * back into the original argument, then checks joining a program and arguments into one line and
 * splitting paths into base and directory names.
 */
#include "base/cmdline.h"

#include <gtest/gtest.h>

#include "base/path.h"

namespace stelvik {
namespace {

// Backslashes stay literal unless a quote follows them; a run before a quote, inner or the closing
// one added for a space, is doubled. E.g. a\\"b c: the two backslashes become four, the quote adds
// \", and the space makes the whole argument quoted.
TEST(CmdlineTest, QuotesByTheWindowsRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
      {R"(C:\dir\)", R"(C:\dir\)"},           // no quote follows: unchanged
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // before the closing quote
      {R"(a\"b)", R"(a\\\"b)"},               // run before an inner quote
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(select * from t where name = "x y")",
       R"("select * from t where name = \"x y\"")"},
  };
  // Splitting "prog " plus the quoted text must give exactly two arguments, so a quoting that
  // parses into extra pieces fails even if the text looks right.
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteArgument(c.in), c.want) << c.in;
    // What the runtime gives back must be the original argument.
    const auto back = SplitCommandLine("prog " + QuoteArgument(c.in));
    ASSERT_EQ(back.size(), 2u) << c.in;
    EXPECT_EQ(back[1], c.in);
  }
}

// An argument holding spaces and quotes gets quotes and escapes, and an empty argument becomes ""
// so it still counts as one.
TEST(CmdlineTest, BuildsOneSpaceSeparatedLine) {
  EXPECT_EQ(BuildCommandLine("cmd.exe", {"/C", "copy a.txt \"C:\\x y\""}),
            R"(cmd.exe /C "copy a.txt \"C:\x y\"")");
  EXPECT_EQ(BuildCommandLine(R"(C:\Program Files\t.exe)", {"", "-v"}),
            R"("C:\Program Files\t.exe" "" -v)");
}

// Both separators are accepted, a trailing separator is dropped before splitting, a root directory
// keeps its separator ("C:\", the share root), a drive-relative name gives "C:.", and empty input
// gives "." for both.
TEST(PathTest, BaseAndDirNames) {
  struct Case {
    std::string in, base, dir;
  } cases[] = {
      {R"(C:\a\Stelvikd.exe)", "Stelvikd.exe", R"(C:\a)"},
      {"Stelvikd.exe", "Stelvikd.exe", "."},
      {"dir/Stelvik.exe", "Stelvik.exe", "dir"},
      {R"(C:\a\b\)", "b", R"(C:\a\b)"},
      {"C:Stelvik.exe", "Stelvik.exe", "C:."},
      {R"(C:\x.exe)", "x.exe", R"(C:\)"},
      {R"(\\server\share\x.exe)", "x.exe", R"(\\server\share\)"},
      {"", ".", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(JoinPath(R"(C:\a)", "log"), R"(C:\a\log)");
  // No second separator is added after a directory that already ends in one.
  EXPECT_EQ(JoinPath(R"(C:\)", "log"), R"(C:\log)");
}

}  // namespace
}  // namespace stelvik
