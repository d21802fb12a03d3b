#include "runtime/layout.h"

#include "base/format.h"
#include "base/path.h"
#include "platform/files/folder_trust.h"
#include "platform/files/fs.h"
#include "runtime/identity.h"
#include "runtime/privileged_folders.h"

namespace stelvik {
namespace {
constexpr std::string_view kDataFolderName = "Halvane-Stelvik";

// The token does not change while the process runs.
Account ThisAccount() {
  static const Account account = platform::IsPrivilegedProcess()
                                     ? Account::kPrivileged
                                     : Account::kOrdinary;
  return account;
}

// What ExamineFolder says of `dir`; one that cannot be examined is treated
// as one that is not trusted.
platform::FolderFacts FactsOf(const std::string& dir) {
  Result<platform::FolderFacts> facts = platform::ExamineFolder(dir);
  if (facts)
    return *std::move(facts);
  platform::FolderFacts unknown;
  unknown.exists = true;
  unknown.owner_sid = "unknown (" + facts.error().Text() + ")";
  return unknown;
}

// A privileged run's data folder outside installed mode: made afresh when
// missing, used when it is trusted, else refused.
Status PrepareDataFolder(const std::string& dir) {
  platform::FolderFacts facts = FactsOf(dir);
  FolderUse use = DecideDataFolder(ThisAccount(), facts);
  if (use == FolderUse::kCreatePrivate) {
    ASSIGN_OR_RETURN(const bool created, platform::CreatePrivateFolder(dir));
    if (created)
      return {};
    // Someone made it in between: judged as one that was there.
    facts = FactsOf(dir);
    use = DecideDataFolder(ThisAccount(), facts);
  }
  if (use == FolderUse::kUse)
    return {};
  return Fail(Format(
      "the agent data folder %s is refused: %s, and a run with administrator "
      "or system rights uses no folder that another account could have made "
      "or changed",
      dir, WhyUntrusted(facts)));
}

}  // namespace

bool IsDaemonPresent() {
  auto exe = platform::ExecutablePath();
  if (!exe)
    return false;
  const std::string dir = DirName(*exe);
  const bool present = platform::PathExists(JoinPath(dir, kDaemonName));
  if (!present || ThisAccount() == Account::kOrdinary)
    return present;
  return DecideInstalledMode(ThisAccount(), present, FactsOf(dir));
}

std::string InstalledModeRefusal() {
  auto exe = platform::ExecutablePath();
  if (!exe || ThisAccount() == Account::kOrdinary)
    return "";
  const std::string dir = DirName(*exe);
  if (!platform::PathExists(JoinPath(dir, kDaemonName)))
    return "";
  return WhyUntrusted(FactsOf(dir));
}

Result<std::string> AgentDataDir() {
  if (IsDaemonPresent())
    return platform::WorkingDir();
  std::string dir = JoinPath(platform::TempDir(), kDataFolderName);
  if (ThisAccount() == Account::kPrivileged)
    RETURN_IF_ERROR(PrepareDataFolder(dir));
  return dir;
}

Result<std::string> LogDir() {
  ASSIGN_OR_RETURN(std::string dir, AgentDataDir());
  return JoinPath(dir, "log");
}

Result<std::string> ToolDir() {
  if (IsDaemonPresent()) {
    ASSIGN_OR_RETURN(std::string wd, platform::WorkingDir());
    return JoinPath(JoinPath(wd, "temp"), "embed");
  }
  ASSIGN_OR_RETURN(std::string data, AgentDataDir());
  return JoinPath(data, "embed");
}

Result<std::string> TempFilesDir() {
  ASSIGN_OR_RETURN(std::string data, AgentDataDir());
  std::string dir = JoinPath(data, kTempFilesFolderName);
  RETURN_IF_ERROR(platform::CreateDirs(dir));
  return dir;
}

std::string InstallDir() {
  const std::string dir = platform::ProgramFilesDir() + "\\Halvane";
  // The service's image path must not depend on a working folder or drive.
  return platform::FullPath(dir).value_or(dir);
}

}  // namespace stelvik
