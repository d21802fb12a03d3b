// Installation of the agent as the Windows service "Stelvik" in
// %ProgramFiles%\Halvane, and its removal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace stelvik {

// Runs a tool of the Windows system folder ("icacls", "sc", "sc.exe")
// with `args`, output discarded. Fails when it cannot be started or ends
// with a non-zero code ("exit status N").
using ToolRunner = std::function<Status(std::string_view tool,
                                        const std::vector<std::string>& args)>;

// The ToolRunner of the product: the tool is taken from the system folder,
// never through the search path (which looks in the installer's own folder
// first), ".exe" added when the name has no extension.
Status RunSystemTool(std::string_view tool,
                     const std::vector<std::string>& args);

// What installation and removal ask of the system; tests put fakes in.
// An empty function or folder stands for the product's own.
struct InstallSystem {
  // Runs icacls, sc and sc.exe.
  ToolRunner run = RunSystemTool;
  // The administrator test (platform::CheckAdministrator).
  std::function<Status()> checkAdministrator;
  // Succeeds when the service manager keeps no service "Stelvik" any more
  // (platform::ConfirmServiceDeleted).
  std::function<Status()> confirmServiceDeleted;
  // The install folder (InstallDir()).
  std::string installDir;
  // Registers the Event Log source with the message table of the given
  // executable (RegisterEventLogSource).
  std::function<Status(std::string_view executable)> registerEventSource;
  // Removes the Event Log source (UnregisterEventLogSource).
  std::function<Status()> unregisterEventSource;
  // Enrols with `token` at `serviceUrl` and writes the identity to
  // `configFile`, a new file for SYSTEM and Administrators only (Register).
  std::function<Status(const std::string& configFile,
                       const std::string& token,
                       const std::string& serviceUrl)>
      enrol;
  // Opens the log file in `dir` (InitLog), appending to what is there when
  // `rotate` is false.
  std::function<Status(const std::string& dir, bool rotate)> openLog;
};

// An undo step of Install; its own failures are ignored.
using RollbackAction = std::function<void()>;

// Runs the steps from the last to the first.
void Rollback(const std::vector<RollbackAction>& rollbackActions);

// Both operations log their outcome and write it as an event ("Installation
// successful", "Installation failed: %v" and the same for uninstallation).
// With administrator rights, each (and UpgradeInPlace) first takes the
// install folder's lock (LockInstallFolder), waiting for an update under
// way at most 17 minutes, and fails when it cannot.

// Locks the install folder down (protected access list; DLLs that someone
// placed in a folder that existed before are removed) and opens the log in
// its "log" folder. The identity is enrolled there with `token` at
// `serviceUrl` when both are given; otherwise the agent.json that an earlier
// run left there is kept. An identity is never taken from anywhere else: a
// folder that another account can write (the temporary folder of a run as
// LocalSystem) could hand the installation a planted one. Then this
// executable is placed as Stelvikd.exe and Stelvik.exe, each written beside
// its name and moved into place, the Event Log source is registered with
// the message table of Stelvikd.exe (a failure there is logged at WARN),
// the service is registered (automatic start, restarted after failures)
// and started. A failure undoes what this run did (a folder it created goes
// whole, its log included); an installation (Stelvikd.exe in the folder)
// is refused before any change.
Status Install(const std::string& token,
               const std::string& serviceUrl,
               const InstallSystem& system = {});

// True when the install folder holds an installation: agent.json or
// Stelvikd.exe.
bool IsInstalled(const InstallSystem& system = {});

// True when the install folder holds an identity (agent.json) that an
// installation without a token can keep.
bool HasInstalledIdentity(const InstallSystem& system = {});

// What the package's install runs when an installation exists (IsInstalled):
// needs no token. When the installed Stelvikd.exe is older than this
// executable (by the version stamped into it; one without a stamp is older),
// applies this executable as the updater applies a release: the service is
// stopped, Stelvikd.exe and Stelvik.exe are each swapped in one step, the
// service is started and watched until it is healthy, and a release that
// does not get there is rolled back to the previous executables. An equal
// or newer installation is left as it is. Either way the service ends up
// registered and running, and the Event Log source is registered again.
// Fails when the upgrade was rolled back (after the event "Release V was
// rolled back to W"), so that the package fails and the previous one stays
// registered, and when the agent cannot run: the service cannot be
// registered or started, or a rollback failed too.
Status UpgradeInPlace(const InstallSystem& system = {});

// What the end of a failed package upgrade asks of the system; tests put
// fakes in.
struct UpgradeRollback {
  // Moves the copy `previous` over `target` in one step (SwapInCopyOnDisk).
  std::function<Status(const std::string& previous, const std::string& target)>
      putBack;
  // Registers the service when the service manager does not know it, and
  // starts it.
  std::function<Status()> ensureServiceRuns;
};

// The end of a package upgrade that failed with `cause`, its service
// stopped: puts each kept (executable, previous copy) back, then starts
// whatever agent is in place, even when a copy could not be put back. A
// copy that could not go back stays beside its executable (the entry is
// dropped from `kept`, whose remaining copies the caller removes). Always
// fails: "release V rolled back: <cause>" (after the event "Release V was
// rolled back to W", W being `previousVersion`) when every copy went back
// and the agent runs; otherwise an error that names `cause`, the failure to
// put a copy back and the failure to start, whichever happened.
Status RollBackUpgrade(std::vector<std::pair<std::string, std::string>>& kept,
                       const Error& cause,
                       const std::string& previousVersion,
                       const UpgradeRollback& steps);

// Stops and deletes the service, removes the Event Log source (a failure
// there is logged at WARN) and the install folder. Fails
// without administrator rights, and when the service is still registered
// afterwards (the files are then kept and a service this run stopped is
// started again). Files that cannot be removed, such as those of an
// uninstaller run from inside the folder, are left for the next restart to
// delete; failing to arrange that fails too.
Status Uninstall(const InstallSystem& system = {});

}  // namespace stelvik
