#include "platform/processes/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/core/unique_handle.h"
#include "platform/core/win.h"

namespace stelvik::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// cmd.exe and the ping it starts, which holds the output pipe: a run ends
// at its limit only when both are ended.
ProcessOptions Pinging(ChildOutput output) {
  ProcessOptions o("cmd.exe", {"/C", "ping -n 30 127.0.0.1"});
  o.output = output;
  o.time_limit = seconds(1);
  return o;
}

TEST(RunProcessTest, ChildPastItsLimitIsEndedWithTheTimeoutKind) {
  for (ChildOutput output : {ChildOutput::kDiscard, ChildOutput::kCombined,
                             ChildOutput::kSeparate}) {
    const auto start = Clock::now();
    Result<ProcessResult> r = RunProcess(Pinging(output));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value()) << static_cast<int>(output);
    EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "cmd.exe did not end within 1s");
    EXPECT_GE(took, seconds(1));
    // Well short of the 29 s that ping would take.
    EXPECT_LT(took, seconds(10)) << static_cast<int>(output);
  }
  Result<std::string> checked =
      RunProcessChecked(Pinging(ChildOutput::kStdout));
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().Is(ErrorKind::kTimeout))
      << checked.error().Text();
}

TEST(RunProcessTest, ChildInsideItsLimitIsUnaffected) {
  ProcessOptions o("cmd.exe", {"/C", "echo inside& exit 3"});
  o.output = ChildOutput::kCombined;
  o.time_limit = seconds(20);
  const auto start = Clock::now();
  Result<ProcessResult> r = RunProcess(o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 3u);
  EXPECT_EQ(r->output, "inside\r\n");
  // The run ends with the child, not with the limit.
  EXPECT_LT(Clock::now() - start, seconds(10));
}

// Sets STELVIK_CHILD_SLEEP_MS, which StartDetached's children inherit.
void SetChildSleep(const char* ms) {
  ASSERT_TRUE(SetEnvironmentVariableA("STELVIK_CHILD_SLEEP_MS", ms));
}

bool InAnyJob(uint32_t pid) {
  UniqueKernelHandle p(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  BOOL in = TRUE;
  EXPECT_TRUE(p && IsProcessInJob(p.get(), nullptr, &in)) << GetLastError();
  return in;
}

TEST(DetachedProcessTest, WaitForGivesTheExitCodeOnceEnded) {
  SetChildSleep("0");
  Result<DetachedProcess> p = StartDetached(STELVIK_TEST_PROCESS_CHILD);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_NE(p->Id(), 0u);
  EXPECT_EQ(p->WaitFor(seconds(30)), std::optional<uint32_t>(7));
}

TEST(DetachedProcessTest, WaitForGivesNothingWhileItRuns) {
  SetChildSleep("60000");
  Result<DetachedProcess> p = StartDetached(STELVIK_TEST_PROCESS_CHILD);
  SetChildSleep("0");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  const auto start = Clock::now();
  EXPECT_EQ(p->WaitFor(milliseconds(300)), std::nullopt);
  EXPECT_GE(Clock::now() - start, milliseconds(250));
  // Unlike RunProcess's children it is in no job of the agent's, so it
  // outlives the agent.
  EXPECT_FALSE(InAnyJob(p->Id()));
  // Ended through its id: the id is the process's.
  UniqueKernelHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, p->Id()));
  ASSERT_TRUE(h);
  ASSERT_TRUE(TerminateProcess(h.get(), 9));
  EXPECT_EQ(p->WaitFor(seconds(30)), std::optional<uint32_t>(9));
}

TEST(RunProcessTest, ChildRunsInAJob) {
  // This process is in none, so a child's job is the one it was given.
  ASSERT_FALSE(InAnyJob(GetCurrentProcessId()));
  for (milliseconds limit : {milliseconds(0), milliseconds(30000)}) {
    ProcessOptions o(STELVIK_TEST_PROCESS_CHILD, {"injob"});
    o.output = ChildOutput::kCombined;
    o.time_limit = limit;
    Result<std::string> r = RunProcessChecked(o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, "1") << limit.count();
  }
}

TEST(RunProcessTest, BothStreamsAreReadWhileTheChildWrites) {
  constexpr size_t kPart = 64 * 1024;
  const std::string e(kPart, 'e'), o(kPart, 'o'), big_e(kPart, 'E');
  struct Case {
    ChildOutput output;
    std::string output_text;
    std::string error_text;
  };
  const Case cases[] = {
      {ChildOutput::kSeparate, o, e + big_e},
      {ChildOutput::kCombined, e + o + big_e, ""},
      {ChildOutput::kStdout, o, ""},
  };
  for (const Case& c : cases) {
    for (milliseconds limit : {milliseconds(0), milliseconds(60000)}) {
      ProcessOptions opts(STELVIK_TEST_PROCESS_CHILD, {"flood"});
      opts.output = c.output;
      opts.time_limit = limit;
      Result<ProcessResult> r = RunProcess(opts);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->exit_code, 0u);
      // Compared as booleans: a failure would otherwise print 192 KiB.
      EXPECT_TRUE(r->output == c.output_text)
          << static_cast<int>(c.output) << " " << r->output.size();
      EXPECT_TRUE(r->error_output == c.error_text)
          << static_cast<int>(c.output) << " " << r->error_output.size();
    }
  }
}

}  // namespace
}  // namespace stelvik::platform
