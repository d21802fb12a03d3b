// Installed mode and the folders that follow from it. Installed mode is
// tested afresh each time: the service executable beside this one, and for
// a privileged process (elevated, or LocalSystem) an executable folder
// that no other account could have made or changed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik {

// True when the running executable's folder holds the service executable
// (a file or a folder of that name); false when either cannot be found.
// A privileged process also needs that folder to be trusted
// (WhyUntrusted): one that another account could have made or changed,
// or a link, is not installed mode.
bool IsDaemonPresent();

// Why the service executable beside this one does not make installed mode:
// the reason a privileged process does not trust the folder (WhyUntrusted);
// empty when it does, when there is none beside, and for ordinary accounts.
std::string InstalledModeRefusal();

// Where configuration and logs live: the working folder when installed,
// else "Halvane-Stelvik" in the system temporary folder. A privileged
// process creates that folder afresh with a private access list when it is
// missing, and fails (reading and writing nothing there) when it exists and
// is not trusted: not its own, open to other accounts, or a link.
Result<std::string> AgentDataDir();

// The agent data folder's "log".
Result<std::string> LogDir();

// Where written-out tools go: "temp\embed" under the working folder when
// installed, else "embed" in the agent data folder (AgentDataDir).
Result<std::string> ToolDir();

// The name of TempFilesDir in the agent data folder.
inline constexpr std::string_view kTempFilesFolderName = "temp";

// Where the agent keeps its own temporary files (downloaded archives,
// extraction folders): "temp" in the agent data folder, so the install
// folder's when installed, never a folder that every account can write.
// Created with its parents when missing; fails when it cannot be.
Result<std::string> TempFilesDir();

// The Program Files folder (the system's known folder, else the variable
// ProgramFiles) followed directly by "\Halvane", made absolute.
std::string InstallDir();

}  // namespace stelvik
