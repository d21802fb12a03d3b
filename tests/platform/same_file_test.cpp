/*
 * Checks that SameFile compares two path names by the file they reach, not by how they are
 * spelled. SetUp makes a unique folder under TEMP (or under the current folder when TEMP is unset)
 * holding two empty files, and TearDown removes the whole tree and ignores any failure. The test
 * checks agent.json against names that differ in case, have trailing dots and spaces, or use the
 * system's short name, in both argument orders. A sibling file, and names that reach nothing, must
 * give false rather than an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/path.h"
#include "platform/core/win.h"
#include "platform/files/fs.h"

namespace stelvik::platform {
namespace {

// A fresh folder with two files, "agent.json" and "other.json".
class SameFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string temp = GetEnv("TEMP").value_or(".");
    Result<std::string> made = CreateUniqueDir(temp, "same-file-");
    ASSERT_TRUE(made) << made.error().Text();
    dir_ = *made;
    for (const char* name : {"agent.json", "other.json"}) {
      Result<File> f = File::OpenForWriting(JoinPath(dir_, name), false);
      ASSERT_TRUE(f) << f.error().Text();
      ASSERT_TRUE(f->Close());
    }
  }
  void TearDown() override { (void)RemoveTree(dir_); }

  std::string dir_;
};

TEST_F(SameFileTest, NamesAreComparedByTheFileTheyReach) {
  const std::string agent = JoinPath(dir_, "agent.json");
  // The short (8.3) name that the system gives the long one.
  std::wstring shortName(MAX_PATH, L'\0');
  const DWORD n = GetShortPathNameW(Wide(agent).c_str(), shortName.data(),
                                    static_cast<DWORD>(shortName.size()));
  ASSERT_GT(n, 0u);
  shortName.resize(n);
  // If the short name matched the long one, the short-name case below would only repeat the first
  // case and prove nothing.
  ASSERT_NE(BaseName(Narrow(shortName)), "agent.json");
  struct Case {
    std::string other;
    bool same;
  } cases[] = {
      {agent, true},
      {JoinPath(dir_, "AGENT.JSON"), true},
      {JoinPath(dir_, "agent.json."), true},
      {JoinPath(dir_, "agent.json. ."), true},
      {Narrow(shortName), true},
      {JoinPath(dir_, "other.json"), false},
      {JoinPath(dir_, "missing.json"), false},
      {JoinPath(dir_, "missing\\agent.json"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    Result<bool> same = SameFile(c.other, agent);
    ASSERT_TRUE(same) << same.error().Text();
    EXPECT_EQ(*same, c.same);
    same = SameFile(agent, c.other);
    ASSERT_TRUE(same) << same.error().Text();
    EXPECT_EQ(*same, c.same);
  }
}

}  // namespace
}  // namespace stelvik::platform
