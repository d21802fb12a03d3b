#include "winservice/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/core/win.h"
#include "platform/files/access.h"
#include "platform/files/fs.h"
#include "platform/files/replace.h"
#include "platform/processes/process.h"
#include "recording_event_sink.h"
#include "runtime/identity.h"
#include "test_files.h"

namespace stelvik {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadBytes;
using testing_support::RecordedEvent;
using testing_support::RecordingEventSink;
using testing_support::TempFolderEnvironment;
using testing_support::WriteBytes;
using Call = std::vector<std::string>;

[[maybe_unused]] testing::Environment* const kTempFolder =
    testing::AddGlobalTestEnvironment(
        new TempFolderEnvironment("stelvik-install-test-", "temp"));

constexpr std::string_view kDescription =
    "Background service for Halvane Stelvik: endpoint visibility, monitoring, "
    "and rapid risk "
    "detection.";

std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Records every tool run and every change of the Event Log source, with
// whether the install folder existed at that moment, and fails the call
// that begins with `failAt` ("exit status 1").
struct FakeTools {
  Call failAt;
  std::vector<Call> calls;
  std::vector<bool> folderExisted;
  fs::path folder;

  Status Record(Call call) {
    calls.push_back(call);
    folderExisted.push_back(fs::exists(folder));
    if (!failAt.empty() && call.size() >= failAt.size() &&
        std::equal(failAt.begin(), failAt.end(), call.begin())) {
      return Fail(platform::ExitStatusError(1));
    }
    return {};
  }

  ToolRunner Runner() {
    return [this](std::string_view tool,
                  const std::vector<std::string>& args) -> Status {
      Call call{std::string(tool)};
      call.insert(call.end(), args.begin(), args.end());
      return Record(call);
    };
  }
};

constexpr std::string_view kToken = "ab-cd";
constexpr std::string_view kServiceUrl = "https://stelvik.example/";
constexpr std::string_view kRegisterSource = "register event source";
constexpr std::string_view kUnregisterSource = "unregister event source";

class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    programFiles_ = TempFolderEnvironment::root() / "Program Files";
    folder_ = programFiles_ / "Halvane";
    // Where a run outside installed mode keeps its identity: an installer
    // never takes one from there.
    dataConfig_ = TempFolderEnvironment::root() / "temp" / "Halvane-Stelvik" /
                  "agent.json";
    fs::remove_all(programFiles_);
    fs::create_directories(programFiles_);
    ASSERT_TRUE(
        SetEnvironmentVariableW(L"ProgramFiles", programFiles_.c_str()));
    WriteBytes(dataConfig_, "planted identity");
    enrolments_.clear();
    logDirs_.clear();
    exe_ = platform::ExecutablePath().value();
    startDir_ = platform::WorkingDir().value();
    tools_.folder = folder_;
    admin_ = {};
    confirmDeleted_ = {};
  }

  // The system as Install and Uninstall see it: the fake tools, the
  // administrator test's and the service manager's answers, the folder.
  InstallSystem System() {
    InstallSystem system;
    system.run = tools_.Runner();
    system.checkAdministrator = [this] { return admin_; };
    system.confirmServiceDeleted = [this] { return confirmDeleted_; };
    system.installDir = Folder();
    system.registerEventSource = [this](std::string_view executable) {
      return tools_.Record(
          {std::string(kRegisterSource), std::string(executable)});
    };
    system.unregisterEventSource = [this] {
      return tools_.Record({std::string(kUnregisterSource)});
    };
    system.enrol = [this](const std::string& configFile,
                          const std::string& token,
                          const std::string& serviceUrl) -> Status {
      enrolments_.push_back({configFile, token, serviceUrl});
      return platform::WriteFileReplacing(
          configFile, "sealed identity",
          platform::NewFileAccess::kAdministrators);
    };
    system.openLog = [this](const std::string& dir, bool) -> Status {
      logDirs_.push_back(dir);
      return {};
    };
    return system;
  }
  void TearDown() override { (void)platform::SetWorkingDir(startDir_); }

  std::string Folder() const { return Utf8(folder_); }
  Call Enrolment() const {
    return {JoinPath(Folder(), "agent.json"), std::string(kToken),
            std::string(kServiceUrl)};
  }
  std::string ServiceExe() const { return JoinPath(Folder(), kDaemonName); }

  std::vector<Call> AllCalls() const {
    std::string quoted(1, '"');
    quoted.append(ServiceExe()).push_back('"');
    return {
        {std::string(kRegisterSource), ServiceExe()},
        {"icacls", JoinPath(Folder(), "agent.json"), "/inheritance:r", "/grant",
         "*S-1-5-32-544:F", "/grant", "*S-1-5-18:F", "/remove", "*S-1-5-32-545",
         "/remove", "*S-1-1-0"},
        {"sc.exe", "create", "Stelvik", "binPath=", quoted,
         "DisplayName=", "Halvane Stelvik", "start=", "auto"},
        {"sc.exe", "description", "Stelvik", std::string(kDescription)},
        {"sc.exe", "failure", "Stelvik", "reset=", "86400",
         "actions=", "restart/60000/restart/60000/restart/60000"},
        {"sc.exe", "start", "Stelvik"},
    };
  }

  // What the fake enrolment was asked: the file, the token, the address.
  std::vector<Call> enrolments_;
  std::vector<std::string> logDirs_;
  fs::path programFiles_, folder_, dataConfig_;
  std::string exe_, startDir_;
  FakeTools tools_;
  Status admin_;
  Status confirmDeleted_;
  RecordingEventSink events_;
};

RecordedEvent InstallFailed(std::string_view error) {
  return {EventKind::kInstallFailed, EventType::kError,
          "Installation failed: " + std::string(error)};
}

// The rights that an entry's access list gives to other accounts than
// SYSTEM, Administrators and the owner: Users (BU) and Everyone (WD), one
// text per entry ("0x1200a9" read and execute). Wine keeps no access list
// of its own but projects it onto the file's Unix mode, where Users and
// Everyone both become the "others" bits (reported as WD): what these
// tests can see is what others may do.
std::vector<std::string> OthersRights(const fs::path& p) {
  auto text = platform::SecurityText(Utf8(p));
  EXPECT_TRUE(text.has_value()) << text.error().Text();
  const std::string t = text.value_or("");
  std::vector<std::string> rights;
  for (size_t open = t.find('('); open != std::string::npos;
       open = t.find('(', open + 1)) {
    const std::string ace = t.substr(open + 1, t.find(')', open) - open - 1);
    // type;flags;rights;object;inherited object;trustee
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
      const size_t semi = ace.find(';', at);
      fields.push_back(ace.substr(at, semi - at));
      if (semi == std::string::npos)
        break;
      at = semi + 1;
    }
    if (fields.size() == 6 && (fields[5] == "BU" || fields[5] == "WD"))
      rights.push_back(fields[2]);
  }
  return rights;
}

// True when others may at most read and run `p` ("0x1200a9").
bool OthersAtMostReadAndExecute(const fs::path& p) {
  for (const std::string& r : OthersRights(p)) {
    if (r != "0x1200a9")
      return false;
  }
  return true;
}

TEST_F(InstallTest, PlacesTheFilesAndRegistersTheServiceWithTheExactArguments) {
  auto s = Install(std::string(kToken), std::string(kServiceUrl), System());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(tools_.calls, AllCalls());
  EXPECT_EQ(ReadBytes(folder_ / "agent.json"), "sealed identity");
  // Both roles, whatever this program's own name.
  for (std::string_view name : {kDaemonName, kBinaryName})
    EXPECT_EQ(ReadBytes(folder_ / name), ReadBytes(fs::u8path(exe_))) << name;
  // The identity is for SYSTEM and Administrators alone from its creation
  // on (the fake icacls changed nothing); others may only read and run
  // what is in the folder.
  EXPECT_EQ(OthersRights(folder_ / "agent.json"), std::vector<std::string>{});
  EXPECT_TRUE(OthersAtMostReadAndExecute(folder_));
  // Enrolled into the install folder, which holds the log too; no side
  // file is left, and the identity in the temporary folder was never read.
  EXPECT_EQ(enrolments_, std::vector<Call>{Enrolment()});
  EXPECT_EQ(logDirs_, std::vector<std::string>{JoinPath(Folder(), "log")});
  EXPECT_EQ(
      std::distance(fs::directory_iterator(folder_), fs::directory_iterator()),
      3);
  EXPECT_EQ(ReadBytes(dataConfig_), "planted identity");
  EXPECT_EQ(events_.Take(), (std::vector<RecordedEvent>{
                                {EventKind::kInstalled, EventType::kInformation,
                                 "Installation successful"}}));
}

TEST_F(InstallTest, AnEventSourceThatCannotBeRegisteredDoesNotStopIt) {
  tools_.failAt = {std::string(kRegisterSource)};
  auto s = Install(std::string(kToken), std::string(kServiceUrl), System());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(tools_.calls, AllCalls());
  EXPECT_TRUE(fs::exists(fs::u8path(ServiceExe())));
  EXPECT_EQ(events_.Take(), (std::vector<RecordedEvent>{
                                {EventKind::kInstalled, EventType::kInformation,
                                 "Installation successful"}}));
}

TEST_F(InstallTest, AFailedStepUndoesThisRunInReverseOrder) {
  struct Case {
    Call failAt;
    std::string error;
    size_t callsBeforeUndo;  // calls up to the failing one
    bool deletesService;
  };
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
    auto s = Install(std::string(kToken), std::string(kServiceUrl), System());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.error);
    const std::vector<Call> all = AllCalls();
    std::vector<Call> want(all.begin(), all.begin() + c.callsBeforeUndo);
    if (c.deletesService)
      want.push_back({"sc.exe", "delete", "Stelvik"});
    want.push_back({std::string(kUnregisterSource)});
    EXPECT_EQ(tools_.calls, want);
    EXPECT_EQ(events_.Take(),
              std::vector<RecordedEvent>{InstallFailed(c.error)});
    // The service is deleted while the folder is still there; the folder
    // goes afterwards, left as the working folder first.
    EXPECT_TRUE(tools_.folderExisted.back());
    EXPECT_FALSE(fs::exists(folder_));
    EXPECT_EQ(platform::WorkingDir().value(), startDir_);
    tools_ = FakeTools{};
  }
}

TEST_F(InstallTest, WithoutAdministratorRightsNothingChanges) {
  admin_ = Fail("not elevated");
  auto s = Install(std::string(kToken), std::string(kServiceUrl), System());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "administrator rights are missing, required to install: not "
            "elevated");
  EXPECT_TRUE(tools_.calls.empty());
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(platform::WorkingDir().value(), startDir_);
  EXPECT_TRUE(enrolments_.empty());
  EXPECT_EQ(events_.Take(),
            std::vector<RecordedEvent>{InstallFailed(s.error().Text())});
}

TEST(AdministratorTest, AnsweredByTheTokenNotByATool) {
  // Wine's processes hold the Administrators group.
  auto s = platform::CheckAdministrator();
  EXPECT_TRUE(s.has_value()) << s.error().Text();
}

TEST_F(InstallTest, AnEarlierInstallationIsRefusedAndKept) {
  WriteBytes(fs::u8path(ServiceExe()), "first installation");
  WriteBytes(folder_ / "agent.json", "first identity");
  auto s = Install(std::string(kToken), std::string(kServiceUrl), System());
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find("already installed"), std::string::npos)
      << s.error().Text();
  EXPECT_TRUE(tools_.calls.empty());
  EXPECT_TRUE(enrolments_.empty());
  EXPECT_EQ(ReadBytes(fs::u8path(ServiceExe())), "first installation");
  EXPECT_EQ(ReadBytes(folder_ / "agent.json"), "first identity");
}

TEST_F(InstallTest, TheIdentityIsEnrolledOrKeptFromTheInstallFolderOnly) {
  // An identity waits in the temporary agent data folder (any account can
  // write that of LocalSystem) and beside this executable: neither is read.
  const fs::path besideExe =
      fs::u8path(DirName(exe_)) / fs::u8path("agent.json");
  const bool besideExisted = fs::exists(besideExe);
  if (!besideExisted)
    WriteBytes(besideExe, "planted identity");
  struct Case {
    std::string name;
    bool token;
    const char* earlier;  // agent.json in the install folder before
    bool enrols;
    const char* error;  // empty: installed
  };
  const Case cases[] = {
      {"token, nothing there", true, nullptr, true, ""},
      {"token, an identity a failed run left", true, "left identity", true, ""},
      {"no token, an identity a failed run left", false, "left identity", false,
       ""},
      {"no token, nothing there", false, nullptr, false,
       "no token and service URL to enrol with, and no identity in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.earlier)
      WriteBytes(folder_ / "agent.json", c.earlier);
    auto s = c.token ? Install(std::string(kToken), std::string(kServiceUrl),
                               System())
                     : Install("", "", System());
    EXPECT_EQ(enrolments_,
              c.enrols ? std::vector<Call>{Enrolment()} : std::vector<Call>{});
    if (*c.error != '\0') {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), c.error + JoinPath(Folder(), "agent.json"));
      EXPECT_FALSE(fs::exists(folder_));
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ(ReadBytes(folder_ / "agent.json"),
              c.enrols ? "sealed identity" : c.earlier);
    EXPECT_EQ(ReadBytes(dataConfig_), "planted identity");
    tools_ = FakeTools{};
  }
  if (!besideExisted)
    fs::remove(besideExe);
}

TEST_F(InstallTest, AFolderThatExistedBeforeKeepsWhatItHeld) {
  WriteBytes(folder_ / "log" / "log.txt", "left from before");
  tools_.failAt = {"sc.exe", "start"};
  auto s = Install(std::string(kToken), std::string(kServiceUrl), System());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(ReadBytes(folder_ / "log" / "log.txt"), "left from before");
  EXPECT_FALSE(fs::exists(folder_ / "agent.json"));
  EXPECT_FALSE(fs::exists(fs::u8path(ServiceExe())));
  EXPECT_FALSE(fs::exists(folder_ / kBinaryName));
}

TEST_F(InstallTest, AFolderThatExistedBeforeIsLockedDownAndLosesPlantedDlls) {
  WriteBytes(folder_ / "log" / "log.txt", "left from before");
  WriteBytes(folder_ / "version.DLL", "planted");
  // Open to everyone before, as a careless earlier owner may have left it.
  for (const fs::path& p :
       {folder_, folder_ / "log", folder_ / "log" / "log.txt"})
    fs::permissions(p, fs::perms::all);
  auto s = Install(std::string(kToken), std::string(kServiceUrl), System());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_FALSE(fs::exists(folder_ / "version.DLL"));
  EXPECT_EQ(ReadBytes(folder_ / "log" / "log.txt"), "left from before");
  // The folder and what was inside it: others read and run, no more.
  for (const fs::path& p :
       {folder_, folder_ / "log", folder_ / "log" / "log.txt"})
    EXPECT_TRUE(OthersAtMostReadAndExecute(p)) << p;
  EXPECT_EQ(OthersRights(folder_ / "agent.json"), std::vector<std::string>{});
}

TEST_F(InstallTest, UninstallNeedsAdministratorRightsAndAServiceThatIsGone) {
  WriteBytes(folder_ / "agent.json", "installed");
  admin_ = Fail("not elevated");
  auto s = Uninstall(System());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "administrator privileges required to uninstall: not elevated");
  EXPECT_TRUE(tools_.calls.empty());
  EXPECT_TRUE(fs::exists(folder_ / "agent.json"));
  EXPECT_EQ(events_.Take(),
            (std::vector<RecordedEvent>{
                {EventKind::kUninstallFailed, EventType::kError,
                 "Uninstallation failed: administrator privileges required "
                 "to uninstall: not elevated"}}));

  // The service outlives `sc delete`: the files stay and the service that
  // this run stopped runs again.
  admin_ = {};
  confirmDeleted_ = Fail("delete service Stelvik: Access is denied.");
  s = Uninstall(System());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "the Windows service is still registered: delete service "
            "Stelvik: Access is denied.");
  // The source stays with the files.
  EXPECT_EQ(tools_.calls, (std::vector<Call>{{"sc", "stop", "Stelvik"},
                                             {"sc", "delete", "Stelvik"},
                                             {"sc", "start", "Stelvik"}}));
  EXPECT_TRUE(fs::exists(folder_ / "agent.json"));
  EXPECT_EQ(events_.Take(),
            (std::vector<RecordedEvent>{
                {EventKind::kUninstallFailed, EventType::kError,
                 "Uninstallation failed: the Windows service is still "
                 "registered: delete service Stelvik: Access is denied."}}));

  // Stopped or missing service: both sc runs fail, the folder still goes.
  tools_ = FakeTools{};
  tools_.failAt = {"sc"};
  tools_.folder = folder_;
  confirmDeleted_ = {};
  s = Uninstall(System());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(tools_.calls,
            (std::vector<Call>{{"sc", "stop", "Stelvik"},
                               {"sc", "delete", "Stelvik"},
                               {std::string(kUnregisterSource)}}));
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(events_.Take(),
            (std::vector<RecordedEvent>{{EventKind::kUninstalled,
                                         EventType::kInformation,
                                         "Uninstallation successful"}}));
}

// The end of a failed package upgrade: every previous executable that can
// go back goes back, and whatever agent is then in place is started, even
// when one could not go back; the error names each failure.
TEST(RollBackUpgradeTest, StartsWhatIsInPlaceAndReportsEveryFailure) {
  const Error cause("the new service did not report healthy");
  const struct {
    const char* name;
    std::string failPutBack;  // the executable whose copy cannot go back
    bool startFails;
    std::string error;
    std::vector<std::string> keptAfter;  // copies the caller removes
    bool rolledBackEvent;
  } cases[] = {
      {"everything back, the agent runs",
       "",
       false,
       "release " + std::string(kVersion) +
           " rolled back: the new service did not report healthy",
       {"Stelvikd.exe.previous", "Stelvik.exe.previous"},
       true},
      {"everything back, the agent does not run",
       "",
       true,
       "upgrade failed (the new service did not report healthy), and the "
       "previous agent does not run: start refused",
       {"Stelvikd.exe.previous", "Stelvik.exe.previous"},
       false},
      {"one not back, the agent in place runs",
       "Stelvikd.exe",
       false,
       "upgrade failed (the new service did not report healthy) and the "
       "previous agent could not be put back: Stelvikd.exe is in use",
       {"Stelvik.exe.previous"},
       false},
      {"one not back, the agent in place does not run",
       "Stelvik.exe",
       true,
       "upgrade failed (the new service did not report healthy), the previous "
       "agent could not be put back (Stelvik.exe is in use), and the agent in "
       "place does not run: start refused",
       {"Stelvikd.exe.previous"},
       false},
  };
  for (const auto& c : cases) {
    RecordingEventSink events;
    std::vector<std::pair<std::string, std::string>> kept = {
        {"Stelvikd.exe", "Stelvikd.exe.previous"},
        {"Stelvik.exe", "Stelvik.exe.previous"}};
    std::vector<std::string> calls;
    const UpgradeRollback steps{
        [&](const std::string& previous, const std::string& target) -> Status {
          calls.push_back("put back " + previous + " over " + target);
          if (target == c.failPutBack)
            return Fail(target + " is in use");
          return {};
        },
        [&]() -> Status {
          calls.push_back("start");
          if (c.startFails)
            return Fail("start refused");
          return {};
        }};
    const Status s = RollBackUpgrade(kept, cause, "1.0.0.1", steps);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.error) << c.name;
    // Every copy was tried, and the start came after them, in every case.
    EXPECT_EQ(calls,
              (std::vector<std::string>{
                  "put back Stelvikd.exe.previous over Stelvikd.exe",
                  "put back Stelvik.exe.previous over Stelvik.exe", "start"}))
        << c.name;
    std::vector<std::string> left;
    for (const auto& [target, previous] : kept)
      left.push_back(previous);
    EXPECT_EQ(left, c.keptAfter) << c.name;
    const std::vector<RecordedEvent> recorded = events.Take();
    EXPECT_EQ(recorded.size(), c.rolledBackEvent ? 1u : 0u) << c.name;
    if (c.rolledBackEvent && !recorded.empty()) {
      EXPECT_EQ(recorded[0].kind, EventKind::kUpdateRolledBack);
      EXPECT_EQ(recorded[0].text, "Release " + std::string(kVersion) +
                                      " was rolled back to 1.0.0.1");
    }
  }
}

TEST(RunSystemToolTest, RunsTheSystemFolderCopyNotOneInTheWorkingFolder) {
  // A planted program of the tool's name in the working folder is never
  // run: cmd.exe of the system folder runs and reports the exit code.
  const fs::path planted = TempFolderEnvironment::root() / "planted";
  fs::create_directories(planted);
  fs::copy_file(fs::u8path(platform::ExecutablePath().value()),
                planted / "cmd.exe", fs::copy_options::overwrite_existing);
  const std::string before = platform::WorkingDir().value();
  ASSERT_TRUE(platform::SetWorkingDir(Utf8(planted)).has_value());
  auto s = RunSystemTool("cmd", {"/c", "exit", "3"});
  (void)platform::SetWorkingDir(before);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "exit status 3");
}

}  // namespace
}  // namespace stelvik
