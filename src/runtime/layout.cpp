#include "runtime/layout.h"

#include "base/path.h"
#include "platform/fs.h"
#include "runtime/identity.h"

namespace stelvik {
namespace {
constexpr std::string_view kDataFolderName = "Halvane-Stelvik";
}

bool IsDaemonPresent() {
  auto exe = platform::ExecutablePath();
  if (!exe)
    return false;
  return platform::PathExists(JoinPath(DirName(*exe), kDaemonName));
}

Result<std::string> AgentDataDir() {
  if (IsDaemonPresent())
    return platform::WorkingDir();
  return JoinPath(platform::TempDir(), kDataFolderName);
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
  return JoinPath(JoinPath(platform::TempDir(), kDataFolderName), "embed");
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
