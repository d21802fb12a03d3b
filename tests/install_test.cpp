/*
 * Tests the Windows install and uninstall flow against a temporary "Program Files" folder, with a
 * `FakeTools` runner that records each external tool run and can make one fail. `Install` must run
 * a fixed sequence: an administrator check, a permission change on the copied identity file, then
 * sc.exe create, description, failure and start. If a step fails, `Install` must undo that run in
 * reverse, keep any folder that existed before, and put back the working folder. `Uninstall` needs
 * administrator rights, then removes the folder even when both sc runs fail. Two more tests check
 * the service executable name and that `RunSystemTool` uses the system folder's copy of a tool.
 */
#include "install_windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/win.h"
#include "test_files.h"

namespace stelvik {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadBytes;
using testing_support::TempFolderEnvironment;
using testing_support::WriteBytes;
using Call = std::vector<std::string>;

// Registering the environment with gtest is the only reason this constant exists, so it is marked
// unused. gtest takes ownership of the environment passed to AddGlobalTestEnvironment.
[[maybe_unused]] testing::Environment* const kTempFolder =
    testing::AddGlobalTestEnvironment(
        new TempFolderEnvironment("stelvik-install-test-", "temp"));

// This must match, byte for byte, the text that `Install` passes to "sc.exe description", because
// `AllCalls` compares it exactly.
constexpr std::string_view kDescription =
    "Background service for Halvane Stelvik: endpoint visibility, monitoring, "
    "and rapid risk "
    "detection.";

// Copies the UTF-8 bytes into a plain std::string, because in C++20 std::u8string holds char8_t
// and does not convert to std::string by itself.
std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Records every tool run, with whether the install folder existed at that
// moment, and fails the run that begins with `failAt` ("exit status 1").
struct FakeTools {
  // A prefix of a call, matched element by element. Empty means no run fails.
  Call failAt;
  std::vector<Call> calls;
  // One entry per element of `calls`, taken just before that run returns.
  std::vector<bool> folderExisted;
  // The install folder whose existence each run records. It must be set again after the struct is
  // reset.
  fs::path folder;

  ToolRunner Runner() {
    return [this](std::string_view tool,
                  const std::vector<std::string>& args) -> Status {
      Call call{std::string(tool)};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      folderExisted.push_back(fs::exists(folder));
      // Whole strings are compared as a prefix. For example, {"sc"} matches {"sc", "stop",
      // "Stelvik"} but not {"sc.exe", "start", "Stelvik"}. A failing run is still recorded first.
      if (!failAt.empty() && call.size() >= failAt.size() &&
          std::equal(failAt.begin(), failAt.end(), call.begin())) {
        return Fail(platform::ExitStatusError(1));
      }
      return {};
    };
  }
};

// Each test starts with an empty "Program Files" folder under the temporary root and with an
// identity file waiting in the temp folder that `Install` takes from.
class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    programFiles_ = TempFolderEnvironment::root() / "Program Files";
    folder_ = programFiles_ / "Halvane";
    dataConfig_ = TempFolderEnvironment::root() / "temp" / "Halvane-Stelvik" /
                  "agent.json";
    // Clears what an earlier test or loop pass left, so the install folder never exists at the
    // start. Loop-based tests call SetUp again for this reason.
    fs::remove_all(programFiles_);
    fs::create_directories(programFiles_);
    // `Install` finds its target through the ProgramFiles environment variable, so pointing it
    // here keeps every write inside the temporary root.
    ASSERT_TRUE(
        SetEnvironmentVariableW(L"ProgramFiles", programFiles_.c_str()));
    // This is the identity `Install` must carry into the install folder, or keep in place when a
    // step fails.
    WriteBytes(dataConfig_, "sealed identity");
    // `Install` copies the running program as the service executable, so this path is also the
    // source of the bytes compared in the first test.
    exe_ = platform::ExecutablePath().value();
    startDir_ = platform::WorkingDir().value();
    tools_.folder = folder_;
  }
  // Tests that fail part-way may leave the working folder changed. Restoring it keeps later tests
  // from running in a removed folder.
  void TearDown() override { (void)platform::SetWorkingDir(startDir_); }

  std::string Folder() const { return Utf8(folder_); }
  std::string ServiceExe() const {
    return JoinPath(Folder(), ServiceExecutableName(BaseName(exe_)));
  }

  // The full tool sequence of a successful install, in order. The failure cases take prefixes of
  // it. binPath is wrapped in double quotes because the path under "Program Files" holds a space.
  std::vector<Call> AllCalls() const {
    std::string quoted(1, '"');
    quoted.append(ServiceExe()).push_back('"');
    return {
        {"net", "session"},
        {"icacls", JoinPath(Folder(), "agent.json"), "/inheritance:r", "/grant",
         "Administrators:F", "/grant", "SYSTEM:F", "/remove", "Users",
         "/remove", "Everyone"},
        {"sc.exe", "create", "Stelvik", "binPath=", quoted,
         "DisplayName=", "Halvane Stelvik", "start=", "auto"},
        {"sc.exe", "description", "Stelvik", std::string(kDescription)},
        {"sc.exe", "failure", "Stelvik", "reset=", "86400",
         "actions=", "restart/60000/restart/60000/restart/60000"},
        {"sc.exe", "start", "Stelvik"},
    };
  }

  fs::path programFiles_, folder_, dataConfig_;
  std::string exe_, startDir_;
  FakeTools tools_;
};

TEST_F(InstallTest, PlacesTheFilesAndRegistersTheServiceWithTheExactArguments) {
  // Two empty strings are passed as the first two arguments, matching every other `Install` call
  // in these tests.
  auto s = Install("", "", tools_.Runner());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(tools_.calls, AllCalls());
  EXPECT_EQ(ReadBytes(folder_ / "agent.json"), "sealed identity");
  EXPECT_EQ(ReadBytes(fs::u8path(ServiceExe())), ReadBytes(fs::u8path(exe_)));
  // The identity leaves the temporary folder only once the service runs.
  EXPECT_FALSE(fs::exists(dataConfig_.parent_path()));
}

TEST_F(InstallTest, AFailedStepUndoesThisRunInReverseOrder) {
  struct Case {
    Call failAt;
    std::string error;
    size_t callsBeforeUndo;  // tool runs up to the failing one
    bool deletesService;
  };
  // Each case fails one step. The service is deleted only when "sc.exe create" has already
  // succeeded. For example, a failed "sc.exe description" gives the first 4 runs of `AllCalls`
  // followed by "sc.exe delete".
  const Case cases[] = {
      {{"icacls"},
       "failed to set directory permissions: exit status 1",
       2,
       false},
      {{"sc.exe", "create"},
       "failed to create Windows service: exit status 1",
       3,
       false},
      {{"sc.exe", "description"},
       "failed to set Windows service description: exit status 1",
       4,
       true},
      {{"sc.exe", "failure"},
       "failed to set Windows service recovery actions: exit status 1",
       5,
       true},
      {{"sc.exe", "start"},
       "failed to start Windows service: exit status 1",
       6,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SetUp();
    tools_.failAt = c.failAt;
    auto s = Install("", "", tools_.Runner());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.error);
    const std::vector<Call> all = AllCalls();
    // Copies the runs up to and including the failing one. That failing run is the last entry of
    // `AllCalls` taken.
    std::vector<Call> want(all.begin(), all.begin() + c.callsBeforeUndo);
    if (c.deletesService)
      want.push_back({"sc.exe", "delete", "Stelvik"});
    EXPECT_EQ(tools_.calls, want);
    // The service is deleted while the folder is still there; the folder
    // goes afterwards, left as the working folder first.
    EXPECT_TRUE(tools_.folderExisted.back());
    EXPECT_FALSE(fs::exists(folder_));
    EXPECT_EQ(platform::WorkingDir().value(), startDir_);
    // The identity stays for the next try.
    EXPECT_EQ(ReadBytes(dataConfig_), "sealed identity");
    // Clears the records and failAt for the next case. SetUp then fills in the folder again.
    tools_ = FakeTools{};
  }
}

// The administrator check is the first run. When it fails, no folder is created and no other tool
// runs.
TEST_F(InstallTest, WithoutAdministratorRightsNothingChanges) {
  tools_.failAt = {"net", "session"};
  auto s = Install("", "", tools_.Runner());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(
      s.error().Text(),
      "administrator rights are missing, required to install: exit status 1");
  EXPECT_EQ(tools_.calls, (std::vector<Call>{{"net", "session"}}));
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(platform::WorkingDir().value(), startDir_);
}

// Loops over each of the two files an install places. Either file already present makes `Install`
// stop right after the administrator check and leave that file untouched.
TEST_F(InstallTest, AnEarlierInstallationIsRefusedAndKept) {
  for (const std::string& name :
       {std::string("agent.json"), ServiceExecutableName(BaseName(exe_))}) {
    SCOPED_TRACE(name);
    SetUp();
    WriteBytes(folder_ / fs::u8path(name), "first installation");
    auto s = Install("", "", tools_.Runner());
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Text().find("already installed"), std::string::npos)
        << s.error().Text();
    EXPECT_EQ(tools_.calls, (std::vector<Call>{{"net", "session"}}));
    EXPECT_EQ(ReadBytes(folder_ / fs::u8path(name)), "first installation");
    tools_ = FakeTools{};
  }
}

// Undoing removes only what this run placed, so a folder that held other files before the install
// survives with them. The start step fails here so that every earlier step had run first.
TEST_F(InstallTest, AFolderThatExistedBeforeKeepsWhatItHeld) {
  WriteBytes(folder_ / "log" / "log.txt", "left from before");
  tools_.failAt = {"sc.exe", "start"};
  auto s = Install("", "", tools_.Runner());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(ReadBytes(folder_ / "log" / "log.txt"), "left from before");
  EXPECT_FALSE(fs::exists(folder_ / "agent.json"));
  EXPECT_FALSE(fs::exists(fs::u8path(ServiceExe())));
}

TEST_F(InstallTest, UninstallNeedsAdministratorRightsAndThenAlwaysSucceeds) {
  WriteBytes(folder_ / "agent.json", "installed");
  // {"net"} matches the administrator check, so `Uninstall` stops and the installed file stays.
  tools_.failAt = {"net"};
  auto s = Uninstall(tools_.Runner());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "administrator privileges required to uninstall: exit status 1");
  EXPECT_TRUE(fs::exists(folder_ / "agent.json"));

  // Stopped or missing service: both sc runs fail, the folder still goes.
  tools_ = FakeTools{};
  // The struct reset cleared the folder, so it is set again here. {"sc"} makes both the stop and
  // the delete run fail.
  tools_.failAt = {"sc"};
  tools_.folder = folder_;
  s = Uninstall(tools_.Runner());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(tools_.calls, (std::vector<Call>{{"net", "session"},
                                             {"sc", "stop", "Stelvik"},
                                             {"sc", "delete", "Stelvik"}}));
  EXPECT_FALSE(fs::exists(folder_));
}

// Only the text after the last dot counts as the extension, and its case is kept. A name with no
// dot just gets "d" appended.
TEST(ServiceExecutableNameTest, PutsDBeforeTheLastExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"Stelvik.exe", "Stelvikd.exe"},
      {"Stelvik-1.2.exe", "Stelvik-1.2d.exe"},
      {"Stelvik", "Stelvikd"},
      {"agent.EXE", "agentd.EXE"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(ServiceExecutableName(in), want) << in;
}

TEST(RunSystemToolTest, RunsTheSystemFolderCopyNotOneInTheWorkingFolder) {
  // A planted program of the tool's name in the working folder is never
  // run: cmd.exe of the system folder runs and reports the exit code.
  const fs::path planted = TempFolderEnvironment::root() / "planted";
  fs::create_directories(planted);
  // The running test program is copied in under the name "cmd.exe", so a lookup that searched the
  // working folder first would find it.
  fs::copy_file(fs::u8path(platform::ExecutablePath().value()),
                planted / "cmd.exe", fs::copy_options::overwrite_existing);
  const std::string before = platform::WorkingDir().value();
  ASSERT_TRUE(platform::SetWorkingDir(Utf8(planted)).has_value());
  // The working folder is restored right after the run, before any assert can end the test early.
  auto s = RunSystemTool("cmd", {"/c", "exit", "3"});
  (void)platform::SetWorkingDir(before);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "exit status 3");
}

}  // namespace
}  // namespace stelvik
