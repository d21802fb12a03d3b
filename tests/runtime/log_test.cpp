#include "runtime/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

namespace stelvik {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadBytes;
using testing_support::TempFolderEnvironment;

[[maybe_unused]] testing::Environment* const kTempFolder =
    testing::AddGlobalTestEnvironment(
        new TempFolderEnvironment("stelvik-log-test-"));

fs::path LogDirPath() {
  return TempFolderEnvironment::root() / "Halvane-Stelvik" / "log";
}

TEST(LogTest, ALogThatReachesTheLimitMovesDownLikeAtStartUp) {
  ASSERT_TRUE(InitLog().has_value());
  constexpr uint64_t kLimit = 2000;
  log_detail::SetRotateSize(kLimit);
  // Each line is about 100 bytes in the file; 400 of them fill far more
  // than the six files can keep.
  const std::string filler(60, 'x');
  for (int i = 0; i < 400; ++i)
    Log(kWarn, "line %d %s", i, filler);
  ASSERT_TRUE(CloseLog().has_value());

  const fs::path dir = LogDirPath();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"log.1.txt", "log.2.txt", "log.3.txt",
                                      "log.4.txt", "log.5.txt", "log.txt"}));
  // No file grows past the limit by more than one line, and the newest
  // lines are where the names say: the last in log.txt, the one before
  // the last move at the end of log.1.txt.
  for (const std::string& name : names) {
    EXPECT_LT(fs::file_size(dir / name), kLimit + 200) << name;
  }
  const std::string current = ReadBytes(dir / "log.txt");
  const std::string previous = ReadBytes(dir / "log.1.txt");
  EXPECT_NE(current.find("[WARN] line 399 "), std::string::npos);
  ASSERT_GE(previous.size(), 2u);
  const size_t lastLine = previous.rfind('\n', previous.size() - 2);
  const std::string last = previous.substr(lastLine + 1);
  const size_t at = last.find("[WARN] line ");
  ASSERT_NE(at, std::string::npos) << last;
  const int n = std::stoi(last.substr(at + 12));
  EXPECT_NE(current.find(Format("[WARN] line %d ", n + 1)), std::string::npos)
      << n;
  EXPECT_GE(fs::file_size(dir / "log.1.txt"), kLimit);
}

}  // namespace
}  // namespace stelvik
