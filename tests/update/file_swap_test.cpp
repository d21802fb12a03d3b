/*
 * Tests SwapInCopy, which copies a source file over a target, against an in-memory FileLayer.
 * FakeFiles keeps files in a map. It models a running executable that MoveOver and Remove cannot
 * replace or delete but MoveAside can rename, and it fails writes or moves when its flags say so.
 * The tests check a plain replace and the replace of a running target that is moved aside to a
 * .old name. They also check that each injected failure leaves the old target whole, with no .tmp
 * side file.
 */
#include "update/file_swap.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace stelvik {
namespace {

// Files in memory, with a running executable that cannot be replaced and
// operations that fail on demand.
class FakeFiles final : public FileLayer {
 public:
  std::map<std::string, std::string> files;
  std::string running;         // replaced or removed only by a rename
  // Zero means writes never fail; otherwise any write longer than this many bytes fails.
  size_t writeFailsAfter = 0;  // a write stops after this many bytes
  bool moveAsideFails = false;
  bool secondMoveFails = false;
  // Counts every MoveOver call, refused ones included, so secondMoveFails refuses exactly the
  // second call.
  int moves = 0;

  Result<std::string> ReadAll(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end())
      return Fail("no such file", ErrorKind::kNotFound);
    return it->second;
  }
  Result<std::string> WriteBeside(const std::string& path,
                                  std::string_view bytes) override {
    const std::string side = path + ".1-0.tmp";
    if (writeFailsAfter != 0 && bytes.size() > writeFailsAfter) {
      // What a full disk leaves: part of the file, removed again.
      files[side] = std::string(bytes.substr(0, writeFailsAfter));
      files.erase(side);
      return Fail("disk full");
    }
    files[side] = std::string(bytes);
    return side;
  }
  Status MoveOver(const std::string& from, const std::string& to) override {
    ++moves;
    // A running target refuses a move over only while a file still holds its name. Once it has
    // been moved aside, the move succeeds.
    if (to == running && files.count(to))
      return Fail("in use");
    if (secondMoveFails && moves == 2)
      return Fail("refused");
    return Rename(from, to);
  }
  Status MoveAside(const std::string& from, const std::string& to) override {
    // Refuses an existing destination, so a stale .old file must be gone before the running target
    // moves aside.
    if (moveAsideFails || files.count(to))
      return Fail("cannot rename");
    RETURN_IF_ERROR(Rename(from, to));
    // The running mark follows the rename, so the moved file stays protected from Remove and
    // MoveOver.
    if (from == running)
      running = to;
    return {};
  }
  Status Remove(const std::string& path) override {
    if (path == running || !files.erase(path))
      return Fail("cannot remove");
    return {};
  }

 private:
  Status Rename(const std::string& from, const std::string& to) {
    auto it = files.find(from);
    if (it == files.end())
      return Fail("no such file", ErrorKind::kNotFound);
    files[to] = it->second;
    files.erase(from);
    return {};
  }
};

const std::string kNew = "new release bytes";
const std::string kOld = "previous release";

TEST(FileSwapTest, ReplacesTheTargetAndLeavesNoSideFile) {
  FakeFiles fs;
  fs.files = {{"Stelvik.exe", kNew}, {"Stelvikd.exe", kOld}};
  ASSERT_TRUE(SwapInCopy(fs, "Stelvik.exe", "Stelvikd.exe"));
  EXPECT_EQ(fs.files, (std::map<std::string, std::string>{
                          {"Stelvik.exe", kNew}, {"Stelvikd.exe", kNew}}));
}

TEST(FileSwapTest, RunningTargetIsMovedAsideThenReplaced) {
  FakeFiles fs;
  fs.files = {{"Stelvik.exe", kNew},
              {"Stelvikd.exe", kOld},
              {"Stelvikd.exe.old", "older"}};
  fs.running = "Stelvikd.exe";
  ASSERT_TRUE(SwapInCopy(fs, "Stelvik.exe", "Stelvikd.exe"));
  EXPECT_EQ(fs.files["Stelvikd.exe"], kNew);
  // The previous target replaced the stale .old, and three files in all means no side file is
  // left.
  EXPECT_EQ(fs.files["Stelvikd.exe.old"], kOld);
  EXPECT_EQ(fs.files.size(), 3u);
}

// Every failure leaves the previous executable whole in its place, and no
// side file behind.
TEST(FileSwapTest, FailuresLeaveThePreviousTargetInPlace) {
  struct Case {
    const char* name;
    void (*arrange)(FakeFiles&);
  } cases[] = {
      {"copy fails midway", [](FakeFiles& f) { f.writeFailsAfter = 4; }},
      {"source missing", [](FakeFiles& f) { f.files.erase("Stelvik.exe"); }},
      {"running target cannot be moved aside",
       [](FakeFiles& f) {
         f.running = "Stelvikd.exe";
         f.moveAsideFails = true;
       }},
      {"new file refused after the move aside",
       [](FakeFiles& f) {
         f.running = "Stelvikd.exe";
         f.secondMoveFails = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFiles fs;
    fs.files = {{"Stelvik.exe", kNew}, {"Stelvikd.exe", kOld}};
    // Each case changes only its own fresh fake. In the first case, kNew's 17 bytes exceed the
    // 4-byte limit, so the side write fails.
    c.arrange(fs);
    EXPECT_FALSE(SwapInCopy(fs, "Stelvik.exe", "Stelvikd.exe"));
    EXPECT_EQ(fs.files["Stelvikd.exe"], kOld);
    // No name may keep the .tmp suffix, so a failed swap must not leave its side file behind.
    for (const auto& [name, bytes] : fs.files)
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace stelvik
