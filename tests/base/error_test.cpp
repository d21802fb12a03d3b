/*
 * Checks how errors chain: ASSIGN_OR_RETURN and RETURN_IF_ERROR wrap a failure with context, Text
 * joins the layers with ": ", and the kind and OS code are still found through every wrap.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace stelvik {
namespace {

Result<int> Parse(bool ok) {
  if (!ok)
    return Fail("bad number", ErrorKind::kParse);
  return 7;
}

Result<int> Twice(bool ok) {
  // On failure this returns at once with the parse error wrapped in "failed to read count"; on
  // success v is bound to 7.
  ASSIGN_OR_RETURN(int v, Parse(ok), "failed to read count");
  return 2 * v;
}

Status Check(bool ok) {
  RETURN_IF_ERROR(Twice(ok), "failed to load config");
  return {};
}

TEST(ErrorTest, WrapsPrintTheChainAndKeepTheCause) {
  EXPECT_EQ(*Twice(true), 14);
  const Status s = Check(false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "failed to load config: failed to read count: bad number");
  // Is looks down the chain to the kind set by the innermost Fail.
  EXPECT_TRUE(s.error().Is(ErrorKind::kParse));
  EXPECT_FALSE(s.error().Is(ErrorKind::kNotFound));
  ASSERT_NE(s.error().cause(), nullptr);
  // The cause is the next layer down, one wrap fewer.
  EXPECT_EQ(s.error().cause()->Text(), "failed to read count: bad number");
}

TEST(ErrorTest, OsCodeIsFoundThroughWrapsAndErrorf) {
  const Error os = Error::Os("open x: access denied", 5);
  // The %w verb and Wrap each add a layer, and OsCode still finds 5 beneath both.
  const Error wrapped =
      Errorf("failed to open existing config: %w", os).Wrap("install");
  EXPECT_EQ(wrapped.Text(),
            "install: failed to open existing config: open x: access denied");
  EXPECT_EQ(wrapped.OsCode(), 5u);
  EXPECT_EQ(Error("plain").OsCode(), 0u);
}

}  // namespace
}  // namespace stelvik
