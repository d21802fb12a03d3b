// Installation of the agent as the Windows service "Stelvik" in
// %ProgramFiles%\Halvane, and its removal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stelvik {

// Runs a tool of the Windows system folder ("net", "icacls", "sc", "sc.exe")
// with `args`, output discarded. Fails when it cannot be started or ends
// with a non-zero code ("exit status N").
using ToolRunner = std::function<Status(std::string_view tool,
                                        const std::vector<std::string>& args)>;

// The ToolRunner of the product: the tool is taken from the system folder,
// never through the search path (which looks in the installer's own folder
// first), ".exe" added when the name has no extension.
Status RunSystemTool(std::string_view tool,
                     const std::vector<std::string>& args);

// An undo step of Install; its own failures are ignored.
using RollbackAction = std::function<void()>;

// Runs the steps from the last to the first.
void Rollback(const std::vector<RollbackAction>& rollbackActions);

// The service executable's name for an installer named `base`: "d" goes
// before the extension ("Stelvik.exe" gives "Stelvikd.exe").
std::string ServiceExecutableName(std::string_view base);

// Enrols if there is no configuration yet, places agent.json (locked down)
// and a copy of this executable in the install folder, registers the
// service (automatic start, restarted after failures) and starts it. A
// failure undoes what this run did, and leaves an earlier installation
// alone: a folder that already holds one is refused before any change.
Status Install(const std::string& token,
               const std::string& serviceUrl,
               const ToolRunner& run = RunSystemTool);

// Stops and deletes the service and removes the install folder. Fails only
// without administrator rights; later problems are logged.
Status Uninstall(const ToolRunner& run = RunSystemTool);

}  // namespace stelvik
