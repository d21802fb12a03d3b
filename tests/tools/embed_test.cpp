/*
 * Tests how embedded tools are copied to a shared tool folder under the test's temporary root, how
 * they are run, the process runner beneath that, and the parsing of osquery rows. An in-memory
 * EmbeddedFS whose reads can fail at a chosen byte drives EmbeddedBinaryManager's ExtractOnce and
 * Cleanup directly. RunTest and OsqueryTest instead use default-constructed managers, and their
 * runs reach embed_child and osqueryi by bare tool name. ExtractTest empties the tool folder
 * around each test, because whether ExtractOnce reuses or rewrites a file depends on what already
 * sits there. The process tests get the child program's path from ChildPath, which extracts it
 * with a fresh manager on each call.
 */
#include "tools/embed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/path.h"
#include "json/json.h"
#include "platform/core/win.h"
#include "platform/files/fs.h"
#include "platform/processes/process.h"
#include "runtime/layout.h"
#include "test_files.h"
#include "tools/osquery.h"

namespace stelvik {
namespace {

namespace fs = std::filesystem;

using testing_support::ReadBytes;
using testing_support::TempFolderEnvironment;
using testing_support::WriteBytes;

// The tool folder follows the system temporary folder. A space in its name
// puts every child's program path through quoting.
[[maybe_unused]] testing::Environment* const kTempFolder =
    testing::AddGlobalTestEnvironment(
        new TempFolderEnvironment("stelvik embed-test "));

// ExtractOnce is expected to write here. Target(), the folder listings and the osqueryi check all
// build on this path.
fs::path ToolFolder() {
  return TempFolderEnvironment::root() / "Halvane-Stelvik" / "embed";
}

// True only when the attributes can be read and include the read-only bit, so a missing file
// counts as writable.
bool IsReadOnly(const fs::path& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY);
}

// FILE_ATTRIBUTE_NORMAL replaces every attribute, so turning the mark off clears any others as
// well. ASSERT_TRUE inside a void helper ends only this helper on failure, not the calling test.
void SetReadOnly(const fs::path& p, bool on) {
  ASSERT_TRUE(SetFileAttributesW(
      p.c_str(), on ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL));
}

// Empties the tool folder, read-only files included.
void ClearToolFolder() {
  // The error_code overloads keep a missing folder or an undeletable entry from throwing. Their
  // failures are ignored, so clean-up never stops a test.
  std::error_code ec;
  if (!fs::exists(ToolFolder(), ec))
    return;
  // Only top-level entries are visited, and the folder itself is kept.
  for (const auto& entry : fs::directory_iterator(ToolFolder())) {
    // A read-only file, as WritesReusesOrRewrites leaves one, cannot be deleted on Windows until
    // this attribute is cleared.
    SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(entry.path(), ec);
  }
}

std::vector<std::string> ToolFolderNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ToolFolder())) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting lets the expected lists be written in alphabetical order, whatever order the directory
  // returns.
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes that differ from position to position, so that a shifted or
// partial copy never matches.
std::string Pattern(size_t n) {
  // Each byte is the low byte of a 32-bit xorshift state advanced by shifts of 13, 17 and 5. The
  // state always starts from the same value, so Pattern(n) is a prefix of Pattern(m) for n < m,
  // and Pattern(9999) + "z" matches Pattern(10000) in all but at most the last byte.
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A resource tree in memory whose reads can be made to fail part-way.
class MemoryFS : public EmbeddedFS {
 public:
  // Each opened file holds its own copy of the bytes and its own position. Reopening therefore
  // starts again at byte 0 and meets the same failure point.
  class File : public EmbeddedFile {
   public:
    File(std::string data, size_t fail_at)
        : data_(std::move(data)), fail_at_(fail_at) {}
    Result<uint64_t> Size() override { return data_.size(); }
    // Returns at most n bytes, never past the end of the data or past fail_at_. At the end it
    // returns 0, and once the position reaches fail_at_ every read fails. For example, with
    // fail_at_ at 5000, reads of 4096 give 4096, then 904, then the error.
    Result<size_t> Read(char* buf, size_t n) override {
      if (pos_ >= fail_at_)
        return Fail("injected read failure");
      n = std::min({n, data_.size() - pos_, fail_at_ - pos_});
      std::copy_n(data_.data() + pos_, n, buf);
      pos_ += n;
      return n;
    }

   private:
    std::string data_;
    size_t fail_at_;
    size_t pos_ = 0;
  };

  // Every call is counted in opens, found or not, so a test can show that a later ExtractOnce
  // never read the tree. A missing path gives kNotFound, the same kind EmbeddedFSTest expects from
  // the real tree.
  Result<std::unique_ptr<EmbeddedFile>> Open(
      std::string_view path) const override {
    ++opens;
    auto it = files.find(path);
    if (it == files.end()) {
      return Fail("open " + std::string(path) + ": file does not exist",
                  ErrorKind::kNotFound);
    }
    // fail_at is read when a file is opened, so changing it only affects files opened afterwards.
    return std::make_unique<File>(it->second, fail_at);
  }

  // std::less<> lets find take the string_view path without first building a std::string.
  std::map<std::string, std::string, std::less<>> files;
  // npos means reads never fail.
  size_t fail_at = std::string::npos;
  // Mutable because Open is const but still has to count.
  mutable int opens = 0;
};

// The resource path ResolveEmbeddedPath would give for a tool named tool; its file name is what
// Target() expects in the tool folder.
constexpr std::string_view kTool = "embed/windows/tool.exe";

class ExtractTest : public testing::Test {
 protected:
  // Clearing before each test as well as after removes whatever an earlier or aborted run left,
  // since every case here decides reuse from the folder's contents.
  void SetUp() override { ClearToolFolder(); }
  void TearDown() override { ClearToolFolder(); }
  fs::path Target() const { return ToolFolder() / "tool.exe"; }
};

// Resolution only adds the folder prefix and .exe; a space in the name passes through untouched.
TEST(ResolveEmbeddedPathTest, NamesTheWindowsExecutable) {
  EXPECT_EQ(ResolveEmbeddedPath("osqueryi"), "embed/windows/osqueryi.exe");
  EXPECT_EQ(ResolveEmbeddedPath("a b"), "embed/windows/a b.exe");
}

// Tries each kind of existing target against content of 0, 4096 and 10000 bytes. Every time the
// target must end up equal to the resource, and it must be left untouched only when it already
// matched.
TEST_F(ExtractTest, WritesReusesOrRewrites) {
  enum class Existing {
    kNone,
    kSame,
    kFirstByte,
    kLastByte,
    kByte4096,
    kShorter,
    kLonger,
    kEmpty
  };
  const struct {
    const char* name;
    Existing existing;
  } cases[] = {
      {"no file", Existing::kNone},
      {"identical", Existing::kSame},
      {"first byte differs", Existing::kFirstByte},
      {"last byte differs", Existing::kLastByte},
      {"byte 4096 differs", Existing::kByte4096},
      {"one byte shorter", Existing::kShorter},
      {"one byte longer", Existing::kLonger},
      {"empty", Existing::kEmpty},
  };
  // Sizes of 4096 and above let kByte4096 put a difference just past the first 4096 bytes, which a
  // check of only a first block of that size would miss.
  for (size_t size : {size_t{0}, size_t{4096}, size_t{10000}}) {
    const std::string content = Pattern(size);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) +
                   " bytes");
      // old starts as the content and is then changed according to the case.
      std::string old = content;
      switch (c.existing) {
        case Existing::kNone:
        case Existing::kSame:
          break;
        case Existing::kFirstByte:
          // Cases that need a byte to flip or remove are skipped when the content has none, so at
          // size 0 only no file, identical and one byte longer run.
          if (size == 0)
            continue;
          old[0] ^= 1;
          break;
        case Existing::kLastByte:
          if (size == 0)
            continue;
          old.back() ^= 1;
          break;
        case Existing::kByte4096:
          // At 4096 bytes, index 4096 is one past the end, so only the 10000-byte content runs
          // this case.
          if (size <= 4096)
            continue;
          old[4096] ^= 1;
          break;
        case Existing::kShorter:
          if (size == 0)
            continue;
          old.pop_back();
          break;
        case Existing::kLonger:
          // A longer file matches the content in every byte the content has, so only a size check
          // can catch it. At size 0, old becomes "x".
          old += 'x';
          break;
        case Existing::kEmpty:
          if (size == 0)
            continue;
          old.clear();
          break;
      }
      // Cleared for each case, or the previous case's tool.exe would act as the existing file.
      ClearToolFolder();
      if (c.existing != Existing::kNone) {
        WriteBytes(Target(), old);
        // A read-only mark shows whether the file was left alone.
        SetReadOnly(Target(), c.existing == Existing::kSame);
      }
      // A fresh tree and manager for each case, so no path recorded by an earlier case can let
      // ExtractOnce skip the folder.
      MemoryFS tree;
      tree.files.emplace(kTool, content);
      EmbeddedBinaryManager mgr(tree);
      Result<std::string> path = mgr.ExtractOnce(kTool);
      ASSERT_TRUE(path.has_value()) << path.error().Text();
      EXPECT_EQ(fs::path(*path), Target());
      EXPECT_EQ(ReadBytes(Target()), content);
      EXPECT_EQ(IsReadOnly(Target()), c.existing == Existing::kSame);
      // No other name may remain in the folder, so whatever ExtractOnce writes on the way must be
      // gone by the time it returns.
      EXPECT_EQ(ToolFolderNames(), std::vector<std::string>{"tool.exe"});
    }
  }
}

// A recorded path is returned as it is. The file is deleted after the first call, yet the second
// call gives the same path, does not recreate the file and does not open the tree again, as opens
// staying at 1 shows.
TEST_F(ExtractTest, LaterCallsReturnTheRecordedPathWithoutLooking) {
  MemoryFS tree;
  tree.files.emplace(kTool, Pattern(100));
  EmbeddedBinaryManager mgr(tree);
  Result<std::string> first = mgr.ExtractOnce(kTool);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  fs::remove(Target());
  Result<std::string> second = mgr.ExtractOnce(kTool);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(fs::exists(Target()));
  EXPECT_EQ(tree.opens, 1);

  // Clean-up forgets it: the next call writes the file again.
  mgr.Cleanup();
  Result<std::string> third = mgr.ExtractOnce(kTool);
  ASSERT_TRUE(third.has_value()) << third.error().Text();
  // The bytes match the full resource, so this was a complete new copy.
  EXPECT_EQ(ReadBytes(Target()), Pattern(100));
}

// With fail_at at 5000, every open of the 10000-byte resource fails halfway, whether the bytes are
// read for comparing or for copying.
TEST_F(ExtractTest, FailedCopyLeavesNoPartialFile) {
  const std::string content = Pattern(10000);
  const struct {
    const char* name;
    std::optional<std::string> old;
  } cases[] = {
      {"no file before", std::nullopt},
      {"other size before", std::string("old tool")},
      // The reuse test reads the resource first; the copy reopens it.
      {"same size before", Pattern(9999) + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearToolFolder();
    if (c.old)
      WriteBytes(Target(), *c.old);
    MemoryFS tree;
    tree.files.emplace(kTool, content);
    tree.fail_at = 5000;
    EmbeddedBinaryManager mgr(tree);
    Result<std::string> path = mgr.ExtractOnce(kTool);
    ASSERT_FALSE(path.has_value());
    // The tree's error text comes back with no added prefix.
    EXPECT_EQ(path.error().Text(), "injected read failure");
    if (c.old) {
      // An existing file of any size must keep its old bytes and stay the only name, so a failed
      // copy never replaces the target with part of the resource.
      EXPECT_EQ(ReadBytes(Target()), *c.old);
      EXPECT_EQ(ToolFolderNames(), std::vector<std::string>{"tool.exe"});
    } else {
      // With no file before, nothing at all may be left in the folder.
      EXPECT_EQ(ToolFolderNames(), std::vector<std::string>{});
    }
    // Nothing was recorded: once the resource reads, the next call copies.
    tree.fail_at = std::string::npos;
    // The same manager is reused. In the cases with an old file, the full content must now replace
    // it.
    path = mgr.ExtractOnce(kTool);
    ASSERT_TRUE(path.has_value()) << path.error().Text();
    EXPECT_EQ(ReadBytes(Target()), content);
  }
}

// kNotFound from the tree's Open is passed through, and the failure is not remembered: once the
// file is added, the same manager extracts it.
TEST_F(ExtractTest, MissingResourceIsNotFoundAndNotRecorded) {
  MemoryFS tree;
  EmbeddedBinaryManager mgr(tree);
  Result<std::string> path = mgr.ExtractOnce(kTool);
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().Is(ErrorKind::kNotFound)) << path.error().Text();
  tree.files.emplace(kTool, "now here");
  path = mgr.ExtractOnce(kTool);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(ReadBytes(Target()), "now here");
}

// Cleanup deletes exactly the two files this manager wrote. The unrelated file stays, and so does
// the folder, without which ToolFolderNames would throw.
TEST_F(ExtractTest, CleanupDeletesEveryRecordedFileAndKeepsTheFolder) {
  MemoryFS tree;
  tree.files.emplace(kTool, "one");
  tree.files.emplace("embed/windows/other.exe", "two");
  EmbeddedBinaryManager mgr(tree);
  ASSERT_TRUE(mgr.ExtractOnce(kTool).has_value());
  ASSERT_TRUE(mgr.ExtractOnce("embed/windows/other.exe").has_value());
  WriteBytes(ToolFolder() / "unrelated.txt", "stays");
  EXPECT_EQ(ToolFolderNames(), (std::vector<std::string>{
                                   "other.exe", "tool.exe", "unrelated.txt"}));
  mgr.Cleanup();
  EXPECT_EQ(ToolFolderNames(), std::vector<std::string>{"unrelated.txt"});
  mgr.Cleanup();  // nothing left to delete
  EXPECT_EQ(ToolFolderNames(), std::vector<std::string>{"unrelated.txt"});
}

// Reads the tool from the compiled resource tree in 1000-byte pieces until Read returns 0, then
// compares it with the file named by STELVIK_TEST_OSQUERYI. Size must agree before any read.
TEST(EmbeddedFSTest, HoldsTheToolByteForByte) {
  Result<std::unique_ptr<EmbeddedFile>> file =
      ResourceFS().Open("embed/windows/osqueryi.exe");
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  Result<std::string> expected = platform::ReadWholeFile(STELVIK_TEST_OSQUERYI);
  ASSERT_TRUE(expected.has_value()) << expected.error().Text();
  Result<uint64_t> size = (*file)->Size();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, expected->size());
  std::string got;
  char buf[1000];
  for (;;) {
    Result<size_t> n = (*file)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0)
      break;
    got.append(buf, *n);
  }
  // EXPECT_TRUE rather than EXPECT_EQ keeps a mismatch from printing both whole programs.
  EXPECT_TRUE(got == *expected);

  // Folder prefixes and the empty path are not files, and each must fail with kNotFound, not some
  // other error.
  for (const char* missing :
       {"embed/windows/none.exe", "embed/windows/", "embed/", ""}) {
    Result<std::unique_ptr<EmbeddedFile>> none = ResourceFS().Open(missing);
    ASSERT_FALSE(none.has_value()) << missing;
    EXPECT_TRUE(none.error().Is(ErrorKind::kNotFound)) << none.error().Text();
  }
}

// Run takes a bare tool name, resolves it to its resource path and extracts the program when first
// needed, as the message checked in MissingToolIsTheExtractionError shows.
class RunTest : public testing::Test {
 protected:
  EmbeddedBinaryManager mgr_;
};

// In exit mode the child writes one line to each stream and then exits with N. Any nonzero N gives
// only the error "exit status N" and no output, and 4294967295, the largest 32-bit code, must
// print as unsigned.
TEST_F(RunTest, NonZeroExitIsExitStatusWithNoOutput) {
  for (const char* code : {"1", "3", "255", "4294967295"}) {
    Result<std::string> out = mgr_.Run("embed_child", {"exit", code});
    ASSERT_FALSE(out.has_value()) << code;
    EXPECT_EQ(out.error().Text(), std::string("exit status ") + code);
  }
  // With 0, both lines come back as one string, the output line first.
  Result<std::string> ok = mgr_.Run("embed_child", {"exit", "0"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, "out\nerr\n");
}

// The four writes alternate between the streams, so the expected text needs both streams gathered
// into one in the order written, not one stream after the other.
TEST_F(RunTest, OutputAndErrorInTheOrderWritten) {
  Result<std::string> out = mgr_.Run("embed_child", {"interleave"});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "o1\ne1\no2\ne2\n");
}

// The child echoes every argument after "args" as a JSON array of strings. Parsing that array and
// comparing it with the list shows any argument that was split, merged or changed on the way.
TEST_F(RunTest, EachArgumentArrivesWhole) {
  // Empty arguments, quotes, and runs of backslashes before a quote or at the end are where
  // Windows command-line parsing treats characters specially, while a backslash with no quote
  // after it, as in a\b, stays literal. The non-ASCII case checks the UTF-8 to UTF-16 conversion
  // on the way in.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"", ""},
      {"plain"},
      {"two words"},
      {"tab\there"},
      {"select 'say \"hi\"' as q"},
      {"\""},
      {"\"\""},
      {"a\\b"},
      {"trailing\\"},
      {"trailing space\\"},
      {"a\\\"b"},
      {"a\\\\\"b c"},
      {"\\\\server\\share\\"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"--json", "select * from processes where name = 'x y.exe'"},
  };
  for (const auto& args : cases) {
    // "args" goes first as the child's mode; only the arguments after it are echoed.
    std::vector<std::string> full = {"args"};
    full.insert(full.end(), args.begin(), args.end());
    Result<std::string> out = mgr_.Run("embed_child", full);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    Result<json::Value> got = json::Parse(*out);
    ASSERT_TRUE(got.has_value()) << *out;
    json::Array want;
    for (const std::string& a : args)
      want.emplace_back(a);
    EXPECT_EQ(*got, json::Value(want)) << *out;
  }
}

// 3,000,000 bytes of x followed by "end" on the error stream gives 3,000,003 bytes. The first byte
// that is not x sits at index 3,000,000, which shows nothing was lost or reordered.
TEST_F(RunTest, LargeOutputIsReadWhole) {
  Result<std::string> out = mgr_.Run("embed_child", {"big", "3000000"});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_EQ(out->size(), 3000003u);
  EXPECT_EQ(out->find_first_not_of('x'), 3000000u);
  EXPECT_EQ(out->substr(3000000), "end");
}

// Run uses the recorded path without checking it, so once the extracted file is deleted, Run fails
// with kNotFound until Cleanup forgets the record. The next Run extracts again, and the child,
// given nothing after "args", prints an empty array.
TEST_F(RunTest, DeletedToolFailsUntilCleanup) {
  Result<std::string> path = mgr_.ExtractOnce("embed/windows/embed_child.exe");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  ASSERT_TRUE(platform::RemoveFile(*path).has_value());
  Result<std::string> out = mgr_.Run("embed_child", {"args"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(ErrorKind::kNotFound)) << out.error().Text();
  mgr_.Cleanup();
  out = mgr_.Run("embed_child", {"args"});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "[]");
}

// A tool that is not in the tree fails at extraction, and the error names the resolved resource
// path.
TEST_F(RunTest, MissingToolIsTheExtractionError) {
  Result<std::string> out = mgr_.Run("no_such_tool", {});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(ErrorKind::kNotFound)) << out.error().Text();
  EXPECT_NE(out.error().Text().find("embed/windows/no_such_tool.exe"),
            std::string::npos);
}

// Six threads share one manager and run five times each. Each run's tag is unique, so output
// crossed between runs, or an extraction failing under concurrent use, shows up as a failure.
TEST_F(RunTest, ManyThreadsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kRuns = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRuns; ++r) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(r);
        Result<std::string> out = mgr_.Run("embed_child", {"args", tag});
        if (out && *out == "[\"" + tag + "\"]")
          ++good;
        else
          ADD_FAILURE() << tag << ": " << (out ? *out : out.error().Text());
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(good.load(), kThreads * kRuns);
}

// The child program written out, for direct runs.
std::string ChildPath() {
  // A fresh manager on every call, never cleaned up, so the child stays in the tool folder for the
  // process tests. On failure the test is marked failed and an empty path is returned.
  EmbeddedBinaryManager mgr;
  Result<std::string> path = mgr.ExtractOnce("embed/windows/embed_child.exe");
  EXPECT_TRUE(path.has_value()) << path.error().Text();
  return path.value_or("");
}

// Options that collect standard output and standard error together.
platform::ProcessOptions Collecting(std::string program,
                                    std::vector<std::string> args) {
  platform::ProcessOptions o(std::move(program), std::move(args));
  o.output = platform::ChildOutput::kCombined;
  return o;
}

// cmd writes a and c to standard output and b to standard error.
TEST(RunProcessTest, OutputModes) {
  const platform::ProcessOptions base("cmd.exe",
                                      {"/C", "echo a & echo b 1>&2 & echo c"});
  {
    platform::ProcessOptions o = base;
    // Combined mode must keep the order a, b, c.
    o.output = platform::ChildOutput::kCombined;
    Result<platform::ProcessResult> r = platform::RunProcess(o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->exit_code, 0u);
    const size_t a = r->output.find('a'), b = r->output.find('b'),
                 c = r->output.find('c');
    ASSERT_NE(c, std::string::npos) << r->output;
    EXPECT_LT(a, b) << r->output;
    EXPECT_LT(b, c) << r->output;
  }
  {
    platform::ProcessOptions o = base;
    // Standard output alone leaves out b.
    o.output = platform::ChildOutput::kStdout;
    Result<platform::ProcessResult> r = platform::RunProcess(o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_NE(r->output.find('a'), std::string::npos) << r->output;
    EXPECT_NE(r->output.find('c'), std::string::npos) << r->output;
    EXPECT_EQ(r->output.find('b'), std::string::npos) << r->output;
  }
  {
    // Options left at their default output mode collect nothing.
    Result<platform::ProcessResult> r = platform::RunProcess(base);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->output, "");
  }
}

// RunProcess reports a nonzero exit as a result that carries the code. RunProcessChecked turns the
// same exit into the error "exit status 7", and ExitStatusError prints a code beyond the signed
// 32-bit range in full.
TEST(RunProcessTest, ExitCodes) {
  const platform::ProcessOptions o("cmd.exe", {"/C", "exit 7"});
  Result<platform::ProcessResult> r = platform::RunProcess(o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 7u);
  Result<std::string> checked = platform::RunProcessChecked(o);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().Text(), "exit status 7");
  EXPECT_EQ(platform::ExitStatusError(3221225477u).Text(),
            "exit status 3221225477");
}

// The working folder has a space in its name. In cwd mode the child prints its folder with no
// trailing newline, and fs::equivalent compares the folders themselves, so differences in the form
// of the path do not matter.
TEST(RunProcessTest, WorkingFolder) {
  const fs::path dir = TempFolderEnvironment::root() / "work dir";
  fs::create_directories(dir);
  platform::ProcessOptions o = Collecting(ChildPath(), {"cwd"});
  o.working_dir = dir.string();
  Result<platform::ProcessResult> r = platform::RunProcess(o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(fs::equivalent(fs::path(r->output), dir)) << r->output;
}

// A bare name that resolves nowhere and a full path into a missing folder must both come back as
// kNotFound.
TEST(RunProcessTest, ProgramThatIsNotThere) {
  for (std::string program :
       {std::string("stelvik-no-such-program.exe"),
        (TempFolderEnvironment::root() / "no such folder" / "x.exe")
            .string()}) {
    Result<platform::ProcessResult> r =
        platform::RunProcess(platform::ProcessOptions(program));
    ASSERT_FALSE(r.has_value()) << program;
    EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound)) << r.error().Text();
  }
}

// An inheritable handle of this process, to a file of a known name.
struct InheritableFile {
  // Security attributes with inheritance on make the handle inheritable, and CREATE_ALWAYS creates
  // the file or empties it. On failure h is INVALID_HANDLE_VALUE, which the test checks and the
  // destructor skips.
  explicit InheritableFile(const fs::path& p) : name(p.filename().string()) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                    &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~InheritableFile() {
    if (h != INVALID_HANDLE_VALUE)
      CloseHandle(h);
  }
  // The handle's numeric value in decimal, the form the child's handle mode reads. An inherited
  // handle has the same value in the child.
  std::string value() const {
    return std::to_string(reinterpret_cast<uintptr_t>(h));
  }
  HANDLE h;
  std::string name;
};

// A child started by hand with inheritance on finds the marker file behind the handle value. One
// started through RunProcess must not, which shows the runner passes on only the standard handles.
TEST(RunProcessTest, ChildInheritsOnlyItsStandardHandles) {
  InheritableFile file(TempFolderEnvironment::root() / "inherit-marker.txt");
  ASSERT_NE(file.h, INVALID_HANDLE_VALUE);
  const std::string child = ChildPath();

  // Control: a child started by hand with inheritance on does see it.
  InheritableFile out(TempFolderEnvironment::root() / "control-out.txt");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // STARTF_USESTDHANDLES sends the child's output and error to control-out.txt. bInheritHandles
  // TRUE passes every inheritable handle to the child, the marker's included.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out.h;
  si.hStdError = out.h;
  // The program path is quoted because the temporary folder's name has a space.
  std::wstring cmd = platform::Wide("\"" + child + "\" handle " + file.value());
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  // Closing the handle and marking it invalid ends writing before the file is read, and keeps the
  // destructor from closing it again.
  CloseHandle(out.h);
  out.h = INVALID_HANDLE_VALUE;
  EXPECT_NE(ReadBytes(TempFolderEnvironment::root() / "control-out.txt")
                .find(file.name),
            std::string::npos);

  Result<platform::ProcessResult> r =
      platform::RunProcess(Collecting(child, {"handle", file.value()}));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The child may print another file or "invalid", but never the marker's name.
  EXPECT_EQ(r->output.find(file.name), std::string::npos) << r->output;
}

// A child that outlives others must not hold their pipes open: every short
// run ends while long ones, started alongside, are still waiting.
TEST(RunProcessTest, ShortRunsEndWhileLongChildrenWait) {
  // Three threads keep starting children that wait for the release file, for at most 120 s each,
  // while four threads make eight short runs each. All short runs must finish before anything
  // writes the release file.
  const std::string child = ChildPath();
  const fs::path release = TempFolderEnvironment::root() / "release-waiters";
  std::atomic<bool> short_done{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // When a waiting child exits, another is started unless the short runs are done, so waiters
      // stay alive through the whole short phase.
      for (int k = 0; k < 3 && !short_done; ++k) {
        (void)platform::RunProcess(
            Collecting(child, {"wait", release.string()}));
      }
    });
  }
  std::atomic<int> good{0};
  std::vector<std::thread> runners;
  for (int t = 0; t < 4; ++t) {
    runners.emplace_back([&] {
      for (int r = 0; r < 8; ++r) {
        Result<platform::ProcessResult> out =
            platform::RunProcess(Collecting(child, {"args", "x"}));
        if (out && out->output == "[\"x\"]")
          ++good;
      }
    });
  }
  // A leaked pipe would keep a runner waiting until the waiters are released:
  // give up after two minutes rather than hang.
  std::thread watchdog([&] {
    // Checked every 100 ms, so the watchdog stops waiting soon after short_done is set.
    for (int i = 0; i < 1200 && !short_done; ++i)
      Sleep(100);
    if (!short_done)
      WriteBytes(release, "");
  });
  for (std::thread& t : runners)
    t.join();
  // Read before this thread writes the file, so its presence means the watchdog had to release the
  // waiters.
  const bool released_early = fs::exists(release);
  // short_done stops the waiters from starting more children and ends the watchdog's wait; writing
  // the file lets the children still waiting exit.
  short_done = true;
  WriteBytes(release, "");
  for (std::thread& t : waiters)
    t.join();
  watchdog.join();
  EXPECT_FALSE(released_early);
  EXPECT_EQ(good.load(), 4 * 8);
}

// Queries through the stand-in tool of the test's resource tree.
class OsqueryTest : public testing::Test {
 protected:
  EmbeddedBinaryManager tools_;
};

// Rows are written in signature form and compared as text. The expected strings have every value
// as a string and keys in sorted order, so "SELECT 007 AS n, -2.50 AS d, 'it''s' AS s" gives keys
// d, n, s, with 7, -2.50 as written and the doubled quote undone. Queries on processes find this
// test program by its own name.
TEST_F(OsqueryTest, RowsFromTheTool) {
  const struct {
    std::string query;
    std::string rows;  // the wire text of the result
  } cases[] = {
      {"select 1 as a, 'x' as b", R"([{"a":"1","b":"x"}])"},
      {"SELECT 007 AS n, -2.50 AS d, 'it''s' AS s;",
       R"([{"d":"-2.50","n":"7","s":"it's"}])"},
      {"select 1", R"([{"1":"1"}])"},
      {"select 'say \"hi\" \\ and \\\" end' as q",
       R"([{"q":"say \"hi\" \\ and \\\" end"}])"},
      {"select platform from os_version", R"([{"platform":"windows"}])"},
      {"select name, 1 as one from processes where name = 'embed_test.exe' "
       "limit 1",
       R"([{"name":"embed_test.exe","one":"1"}])"},
      {"select * from processes where name = 'no-such-process.exe'", "[]"},
      {"select pid from processes limit 0", "[]"},
      {R"(select 1 as "one")", R"([{"one":"1"}])"},
      {R"(select 'x' as "a ""b""", 2 as "select")",
       R"([{"a \"b\"":"x","select":"2"}])"},
      {R"(select "name" from processes where "NAME" = 'embed_test.exe' )"
       "limit 1",
       R"([{"name":"embed_test.exe"}])"},
      {"select 1 as n from processes where 'embed_test.exe' = name limit 1",
       R"([{"n":"1"}])"},
      {"select 1 where 1 = 0", "[]"},
      {"select 1 where 1 = 1", R"([{"1":"1"}])"},
      {"select 1 as n where 1.0 = 1", R"([{"n":"1"}])"},
      {"select 'a' as v where 'a' = 'b';", "[]"},
  };
  for (const auto& c : cases) {
    Result<json::Array> rows = Osquery(tools_, c.query);
    ASSERT_TRUE(rows.has_value()) << c.query << ": " << rows.error().Text();
    EXPECT_EQ(
        json::Write(json::Value(*rows), json::Form::kSignature).value_or(""),
        c.rows)
        << c.query;
  }
  // The manager kept osqueryi.exe in the tool folder after the queries.
  EXPECT_TRUE(fs::exists(ToolFolder() / "osqueryi.exe"));
}

// system_info must hold exactly three string columns, with physical_memory all digits, and the
// os_version version must end with a dot followed by the build.
TEST_F(OsqueryTest, SystemTablesHaveTheirColumns) {
  Result<json::Array> info = Osquery(tools_, "select * from system_info");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  ASSERT_EQ(info->size(), 1u);
  const json::Object& row = *(*info)[0].AsObject();
  EXPECT_EQ(row.size(), 3u);
  for (const char* key : {"hostname", "cpu_brand", "physical_memory"}) {
    ASSERT_NE(json::Find(row, key), nullptr) << key;
    EXPECT_TRUE(json::Find(row, key)->IsString()) << key;
  }
  const std::string memory =
      json::Find(row, "physical_memory")->AsString()->str();
  EXPECT_FALSE(memory.empty());
  EXPECT_EQ(memory.find_first_not_of("0123456789"), std::string::npos)
      << memory;
  EXPECT_FALSE(json::Find(row, "hostname")->AsString()->empty());

  Result<json::Array> os =
      Osquery(tools_, "select name, version, build from os_version");
  ASSERT_TRUE(os.has_value()) << os.error().Text();
  ASSERT_EQ(os->size(), 1u);
  const json::Object& v = *(*os)[0].AsObject();
  const std::string version = json::Find(v, "version")->AsString()->str();
  const std::string build = json::Find(v, "build")->AsString()->str();
  EXPECT_TRUE(version.ends_with("." + build)) << version << " " << build;
}

// Malformed queries, unknown tables or columns, empty text and an overflowing limit must all fail
// with the tool's exit status 1 as the error text.
TEST_F(OsqueryTest, FailingQueriesGiveTheExitStatus) {
  for (const char* query :
       {"select * from no_such_table", "selec 1", "select x", "select *",
        "select 'open", "select 1 as", "", "select name from system_info",
        "select 1 limit 99999999999999999999999", "select 1 where x = 1",
        "select 1 where 1 =", "select \"open", "select 1 as select"}) {
    Result<json::Array> rows = Osquery(tools_, query);
    ASSERT_FALSE(rows.has_value()) << query;
    EXPECT_EQ(rows.error().Text(), "exit status 1") << query;
  }
}

// ParseRows accepts an array of objects, or null as zero rows, with whitespace around it. It
// refuses anything else, including text before or after the JSON and arrays holding other values.
TEST(ParseRowsTest, OnlyAnArrayOfObjectsOrNull) {
  const struct {
    std::string output;
    int rows;  // -1: fails
  } cases[] = {
      {"[]", 0},
      {"null", 0},
      {" [\n] \n", 0},
      {"[\n  {\"a\":\"1\"},\n  {}\n]\n", 2},
      {"", -1},
      {"{}", -1},
      {"[1]", -1},
      {"[null]", -1},
      {"[{}, []]", -1},
      {"\"text\"", -1},
      {"W1216 12:00:00 warning\n[]", -1},
      {"[] trailing", -1},
      {"[{\"a\":\"1\"}", -1},
  };
  for (const auto& c : cases) {
    Result<json::Array> rows = ParseRows(c.output);
    if (c.rows < 0) {
      EXPECT_FALSE(rows.has_value()) << c.output;
    } else {
      ASSERT_TRUE(rows.has_value()) << c.output << ": " << rows.error().Text();
      EXPECT_EQ(rows->size(), static_cast<size_t>(c.rows)) << c.output;
    }
  }
}

}  // namespace
}  // namespace stelvik
