#include "winservice/install.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "api/enrol.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "config/config.h"
#include "platform/files/access.h"
#include "platform/files/fs.h"
#include "platform/files/lock.h"
#include "platform/files/replace.h"
#include "platform/processes/process.h"
#include "platform/system/service_manager.h"
#include "runtime/event_log_sink.h"
#include "runtime/events.h"
#include "runtime/identity.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "update/apply.h"
#include "update/file_swap.h"
#include "update/install_lock.h"
#include "update/marks.h"
#include "update/release_signature.h"
#include "update/service_control.h"
#include "update/versions.h"
#include "winservice/handler.h"

namespace stelvik {
namespace {

// What the system answers where `system` leaves it to the product.
Status CheckAdministratorOf(const InstallSystem& system) {
  return system.checkAdministrator ? system.checkAdministrator()
                                   : platform::CheckAdministrator();
}

std::string InstallDirOf(const InstallSystem& system) {
  return system.installDir.empty() ? InstallDir() : system.installDir;
}

Status OpenLogOf(const InstallSystem& system,
                 const std::string& dir,
                 bool rotate) {
  return system.openLog ? system.openLog(dir, rotate) : InitLog(dir, rotate);
}

Status EnrolOf(const InstallSystem& system,
               const std::string& configFile,
               const std::string& token,
               const std::string& serviceUrl) {
  if (system.enrol)
    return system.enrol(configFile, token, serviceUrl);
  // Only this file keeps the record; it is for SYSTEM and Administrators
  // from its first byte, or keeps the list of an identity it replaces.
  ConfigCache configs(configFile, platform::NewFileAccess::kAdministrators);
  return Register(configs, token, serviceUrl);
}

// How long installation, package upgrade and removal wait for the lock's
// holder: an update under way ends within its own limits (making the
// release ready, then everything after the service's stop), and a minute.
constexpr std::chrono::minutes kInstallLockWait =
    kUpdatePrepareLimit + kUpdateFinishLimit + std::chrono::minutes(1);

// Installation, package upgrade and removal each hold the install folder's
// lock, waiting for an update under way. Without administrator rights they
// change nothing (their steps refuse first), so they take no lock either.
Result<platform::FileLock> LockForChange(const InstallSystem& system) {
  if (!CheckAdministratorOf(system))
    return platform::FileLock();
  Result<platform::FileLock> lock =
      LockInstallFolder(InstallDirOf(system), kInstallLockWait);
  if (!lock)
    return Fail(Errorf("failed to lock the install folder: %w", lock.error()));
  return lock;
}

// Registers the Event Log source with the message table of `daemon`
// again; a failure is logged at WARN.
void RefreshEventSource(const InstallSystem& system,
                        const std::string& daemon) {
  const Status s = system.registerEventSource
                       ? system.registerEventSource(daemon)
                       : RegisterEventLogSource(daemon);
  if (!s)
    Log(kWarn, "Failed to register the event source: %v", s.error());
}

constexpr std::string_view kDisplayName = "Halvane Stelvik";
constexpr std::string_view kDescription =
    "Background service for Halvane Stelvik: endpoint visibility, monitoring, "
    "and rapid risk "
    "detection.";

// A removal that fails right after `sc stop` mostly meets a service process
// that is still ending; it is tried again for this long.
constexpr auto kRemoveRetryFor = std::chrono::seconds(15);
constexpr auto kRemoveRetryEvery = std::chrono::milliseconds(500);
// How many of the files left for the next restart the log names.
constexpr size_t kNamedLeftovers = 10;

// Well-known SIDs, which every language of Windows spells alike.
constexpr std::string_view kAdministratorsSid = "*S-1-5-32-544";
constexpr std::string_view kSystemSid = "*S-1-5-18";
constexpr std::string_view kUsersSid = "*S-1-5-32-545";
constexpr std::string_view kEveryoneSid = "*S-1-1-0";

// The texts of one copy's failures.
struct CopyErrors {
  std::string_view open;
  std::string_view create;
  std::string_view copy;
};
constexpr CopyErrors kExecutableErrors{"failed to open source executable",
                                       "failed to create target executable",
                                       "failed to copy executable"};

// Copies every byte of `from` into a new file beside `to` with its final
// access list, and moves that over `to` once it is on the disk: killed
// half-way, the copy leaves no partial `to`.
Status CopyInto(const std::string& from,
                const std::string& to,
                platform::NewFileAccess access,
                bool executable,
                const CopyErrors& errors) {
  auto source = platform::File::OpenForReading(from);
  if (!source)
    return Fail(Errorf("%s: %w", errors.open, source.error()));
  auto target = platform::ReplacementFile::Create(to, access);
  if (!target)
    return Fail(Errorf("%s: %w", errors.create, target.error()));
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = source->Read(buf);
    if (!n)
      return Fail(Errorf("%s: %w", errors.copy, n.error()));
    if (*n == 0)
      break;
    const std::string_view chunk(reinterpret_cast<const char*>(buf.data()), *n);
    if (auto w = target->Write(chunk); !w)
      return Fail(Errorf("%s: %w", errors.copy, w.error()));
  }
  (void)source->Close();
  if (executable) {
    if (auto s = target->SetMode(0755); !s)
      return Fail(Errorf("failed to set permissions: %w", s.error()));
  }
  if (auto s = target->Commit(/*flush=*/true); !s)
    return Fail(Errorf("%s: %w", errors.copy, s.error()));
  return {};
}

bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         EqualsIgnoreCaseAscii(s.substr(s.size() - suffix.size()), suffix);
}

// The agent's executables load DLLs from their own folder before the
// system's, so a DLL found in an install folder that existed before is
// someone else's code waiting to run as LocalSystem. A link there ("log"
// as a junction) would steer the agent's writes and its log rotation's
// deletes elsewhere; it goes as a link. The folder is locked down by now,
// so what is listed cannot change before it is removed.
Status RemovePlantedEntries(const std::string& dir) {
  ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries,
                   platform::ListDir(dir));
  for (const platform::DirEntry& entry : entries) {
    const bool library = EndsWithIgnoreCase(entry.name, ".dll");
    if (!library && !entry.is_link)
      continue;
    const std::string path = JoinPath(dir, entry.name);
    if (auto s = platform::RemoveTree(path); !s) {
      return Fail(Errorf("failed to remove %s from the target directory: %w",
                         path, s.error()));
    }
    if (library) {
      Log(kWarn, "Removed %s from the install folder: the agent would load it",
          path);
    } else {
      Log(kWarn, "Removed the link %s from the install folder", path);
    }
  }
  return {};
}

// True when only this process keeps `dir` from going: it runs from there,
// and what remains is its own executable and its log, which it holds open
// until it ends. Waiting then changes nothing.
bool OnlyOwnFilesRemain(const std::string& dir, const std::string& exe) {
  if (!EqualsIgnoreCaseAscii(DirName(exe), dir))
    return false;
  const std::string logDir = JoinPath(dir, "log");
  for (const std::string& entry : platform::TreeEntries(dir)) {
    if (EqualsIgnoreCaseAscii(entry, dir) ||
        EqualsIgnoreCaseAscii(entry, logDir) ||
        EqualsIgnoreCaseAscii(entry, exe) ||
        EqualsIgnoreCaseAscii(DirName(entry), logDir)) {
      continue;
    }
    return false;
  }
  return true;
}

// Leaves what remains of `dir` to be deleted at the next restart, the
// folder last; returns the list for the log: at most kNamedLeftovers files,
// then the folder.
Result<std::string> RemoveAtRestart(const std::string& dir) {
  const std::vector<std::string> entries = platform::TreeEntries(dir);
  std::string named;
  size_t listed = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    RETURN_IF_ERROR(platform::RemoveAtRestart(entries[i]));
    const bool last = i + 1 == entries.size();
    if (!last && ++listed > kNamedLeftovers)
      continue;
    if (!named.empty())
      named += ", ";
    named += entries[i];
  }
  if (listed > kNamedLeftovers)
    named += Format(" (and %d more)", listed - kNamedLeftovers);
  return named;
}

// Registers the service "Stelvik" for `daemon` (automatic start, display
// name, description, restarted after failures). A failure after the
// registration deletes it again.
Status RegisterService(const ToolRunner& run, const std::string& daemon) {
  const std::string serviceName(kServiceName);
  if (auto s = run("sc.exe", {"create", serviceName,
                              "binPath=", "\"" + daemon + "\"", "DisplayName=",
                              std::string(kDisplayName), "start=", "auto"});
      !s) {
    return Fail(Errorf("failed to create Windows service: %w", s.error()));
  }
  auto undo = [&](Error e) {
    (void)run("sc.exe", {"delete", serviceName});
    return Fail(std::move(e));
  };
  if (auto s = run("sc.exe",
                   {"description", serviceName, std::string(kDescription)});
      !s) {
    return undo(
        Errorf("failed to set Windows service description: %w", s.error()));
  }
  // A service that dies (the worker's crash guard ends it with code 9) is
  // started again a minute later; the failure count resets after a day.
  if (auto s = run("sc.exe",
                   {"failure", serviceName, "reset=", "86400",
                    "actions=", "restart/60000/restart/60000/restart/60000"});
      !s) {
    return undo(Errorf("failed to set Windows service recovery actions: %w",
                       s.error()));
  }
  return {};
}

}  // namespace

Status RunSystemTool(std::string_view tool,
                     const std::vector<std::string>& args) {
  std::string file(tool);
  if (BaseName(file).find('.') == std::string::npos)
    file += ".exe";
  RETURN_IF_ERROR(platform::RunProcessChecked(
      platform::ProcessOptions(platform::SystemTool(file), args)));
  return {};
}

void Rollback(const std::vector<RollbackAction>& rollbackActions) {
  for (auto it = rollbackActions.rbegin(); it != rollbackActions.rend(); ++it)
    (*it)();
}

namespace {

Status InstallSteps(const std::string& token,
                    const std::string& serviceUrl,
                    const InstallSystem& system) {
  const std::string serviceName(kServiceName);
  const ToolRunner& run = system.run;
  if (auto s = CheckAdministratorOf(system); !s) {
    return Fail(
        Errorf("administrator rights are missing, required to install: %w",
               s.error()));
  }

  ASSIGN_OR_RETURN(const std::string exe, platform::ExecutablePath(),
                   "failed to get executable path");
  const std::string dir = InstallDirOf(system);
  const std::string targetConfig = JoinPath(dir, "agent.json");
  // Whatever the installer's own name ("Stelvik (1).exe" from a browser),
  // the service runs as the service role and the command line is there.
  const std::string targetDaemon = JoinPath(dir, kDaemonName);
  const std::string targetBinary = JoinPath(dir, kBinaryName);
  // A second installation must not overwrite the first one's executable,
  // nor its undo remove it. An installer started from inside the install
  // folder stops here too.
  if (platform::PathExists(targetDaemon)) {
    return Fail(
        Format("the agent is already installed (%s exists): uninstall it first",
               targetDaemon));
  }
  const bool enrol = !token.empty() && !serviceUrl.empty();
  if (!enrol && !platform::PathExists(targetConfig)) {
    return Fail(
        Format("no token and service URL to enrol with, and no identity in %s",
               targetConfig));
  }
  const bool binaryExisted = platform::PathExists(targetBinary);

  // The folder is locked down before any file of ours is in it.
  auto created = platform::CreateProtectedFolder(dir);
  if (!created) {
    return Fail(
        Errorf("failed to create target directory: %w", created.error()));
  }
  const bool createdDir = *created;
  std::vector<RollbackAction> rollbacks;
  const std::string startDir = platform::WorkingDir().value_or(DirName(exe));
  bool enrolled = false;
  rollbacks.push_back([=, &enrolled] {
    // Windows refuses to remove a process's working folder, or a file this
    // process holds open: the log goes on in standard error and events.
    (void)platform::SetWorkingDir(startDir);
    if (createdDir) {
      (void)CloseLog();
      (void)platform::RemoveTree(dir);
    } else {
      if (enrolled)
        (void)platform::RemoveFile(targetConfig);
      (void)platform::RemoveFile(targetDaemon);
      if (!binaryExisted)
        (void)platform::RemoveFile(targetBinary);
    }
  });
  auto undo = [&](Error e) {
    Rollback(rollbacks);
    return Fail(std::move(e));
  };
  if (!createdDir) {
    if (auto s = RemovePlantedEntries(dir); !s)
      return undo(s.error());
  }
  // A run as LocalSystem writes nowhere that other accounts can: its log
  // is in the folder just locked down.
  if (auto s = OpenLogOf(system, JoinPath(dir, "log"), /*rotate=*/true); !s)
    Log(kWarn, "Failed to open the log in the install folder: %v", s.error());

  if (auto s = platform::SetWorkingDir(dir); !s) {
    return undo(Errorf("failed to change working directory: %w", s.error()));
  }
  if (enrol) {
    enrolled = true;  // a failed write may have left a file all the same
    if (auto s = EnrolOf(system, targetConfig, token, serviceUrl); !s) {
      return undo(Errorf("failed to register: %v", s.error()));
    }
  } else {
    Log(kInfo, "Keeping the identity in %s", targetConfig);
  }
  for (const std::string& target : {targetDaemon, targetBinary}) {
    if (auto s = CopyInto(exe, target, platform::NewFileAccess::kInherit,
                          /*executable=*/true, kExecutableErrors);
        !s) {
      return undo(s.error());
    }
  }

  // The Event Viewer shows the agent's events with the message table of
  // the installed service executable. Without the registration they are
  // still written, and shown as data of an event it cannot describe: the
  // agent is worth installing all the same.
  const std::function<Status(std::string_view)> registerSource =
      system.registerEventSource ? system.registerEventSource
                                 : RegisterEventLogSource;
  const std::function<Status()> unregisterSource =
      system.unregisterEventSource ? system.unregisterEventSource
                                   : UnregisterEventLogSource;
  if (auto s = registerSource(targetDaemon); !s)
    Log(kWarn, "Failed to register the event source: %v", s.error());
  rollbacks.push_back([unregisterSource] { (void)unregisterSource(); });

  if (auto s = run("icacls", {targetConfig, "/inheritance:r", "/grant",
                              std::string(kAdministratorsSid) + ":F", "/grant",
                              std::string(kSystemSid) + ":F", "/remove",
                              std::string(kUsersSid), "/remove",
                              std::string(kEveryoneSid)});
      !s) {
    return undo(Errorf("failed to set directory permissions: %w", s.error()));
  }
  if (auto s = RegisterService(run, targetDaemon); !s)
    return undo(s.error());
  rollbacks.push_back([&run, serviceName] {
    (void)run("sc.exe", {"delete", serviceName});
  });
  if (auto s = run("sc.exe", {"start", serviceName}); !s) {
    return undo(Errorf("failed to start Windows service: %w", s.error()));
  }

  return {};
}

}  // namespace

bool HasInstalledIdentity(const InstallSystem& system) {
  return platform::PathExists(JoinPath(InstallDirOf(system), "agent.json"));
}

bool IsInstalled(const InstallSystem& system) {
  const std::string dir = InstallDirOf(system);
  return platform::PathExists(JoinPath(dir, "agent.json")) ||
         platform::PathExists(JoinPath(dir, kDaemonName));
}

namespace {

// The previous executables, kept beside them while an upgrade runs.
constexpr std::string_view kPreviousSuffix = ".previous";

// The version stamped into the executable at `path`; empty when it has
// none (a build from before the stamp) or cannot be read.
std::string InstalledVersion(const std::string& path) {
  Result<std::string> bytes = platform::ReadWholeFile(path);
  if (!bytes)
    return "";
  return FindVersionStamp(*bytes).value_or("");
}

// Registers the service if the service manager cannot tell about it, then
// starts it unless it runs.
Status EnsureServiceRuns(const ToolRunner& run, const std::string& daemon) {
  if (!IsDaemonRunning()) {
    Log(kInfo, "The Windows service is not registered: registering it");
    RETURN_IF_ERROR(RegisterService(run, daemon));
  }
  if (auto s = StartDaemonWithRetries(kServiceStartRetries); !s)
    return Fail(Errorf("failed to start Windows service: %w", s.error()));
  return {};
}

void StopAndWait() {
  if (Status s = StopDaemonAndWait(kServiceStopWait); !s)
    Log(kWarn, "Failed to stop the service, going on: %v", s.error());
}

}  // namespace

Status UpgradeInPlace(const InstallSystem& system) {
  if (auto s = CheckAdministratorOf(system); !s) {
    return Fail(
        Errorf("administrator rights are missing, required to install: %w",
               s.error()));
  }
  // The installed version is read under the lock: an update that ran
  // meanwhile may have gone past this package's.
  ASSIGN_OR_RETURN(const platform::FileLock lock, LockForChange(system));
  ASSIGN_OR_RETURN(const std::string exe, platform::ExecutablePath(),
                   "failed to get executable path");
  const std::string dir = InstallDirOf(system);
  const std::string daemon = JoinPath(dir, kDaemonName);
  const std::string binary = JoinPath(dir, kBinaryName);
  // Beside the running service's lines: its log.txt stays where it is.
  if (auto s = OpenLogOf(system, JoinPath(dir, "log"), /*rotate=*/false); !s)
    Log(kWarn, "Failed to open the log in the install folder: %v", s.error());
  // An agent installed before it had an event source gets it here; the
  // registration names the service executable's path, whatever its version.
  RefreshEventSource(system, daemon);
  const std::string installed =
      platform::PathExists(daemon) ? InstalledVersion(daemon) : "";
  const std::string shown = installed.empty() ? "unknown" : installed;

  // A package never steps back over an agent whose version it reads, so the
  // release floor (IsBelowFloor) needs no test of its own here.
  if (EqualsIgnoreCaseAscii(DirName(exe), dir) ||
      (!installed.empty() && CompareVersions(installed, kVersion) >= 0)) {
    Log(kInfo, "The installed agent is at version %s: it stays as it is",
        shown);
    return EnsureServiceRuns(system.run, daemon);
  }

  Log(kInfo, "Upgrading the installed agent from version %s to %s", shown,
      kVersion);
  // A package is no less a release than a self-update's archive: it is
  // judged against the agent it replaces.
  for (const std::string& running : {daemon, binary}) {
    if (platform::PathExists(running)) {
      RETURN_IF_ERROR(CheckReleaseSignature(running, exe));
      break;
    }
  }
  // The previous executables stay beside theirs until the new service is
  // healthy; a failure puts them back.
  std::vector<std::pair<std::string, std::string>> kept;
  ScopeExit dropKept([&kept] {
    for (const auto& [target, previous] : kept)
      (void)platform::RemoveFile(previous);
  });
  for (const std::string& target : {daemon, binary}) {
    if (!platform::PathExists(target))
      continue;
    const std::string previous = target + std::string(kPreviousSuffix);
    if (auto s = SwapInCopyOnDisk(target, previous); !s) {
      return Fail(Errorf("failed to keep the previous %s: %w", BaseName(target),
                         s.error()));
    }
    kept.emplace_back(target, previous);
  }

  StopAndWait();
  Status applied;
  for (const std::string& target : {daemon, binary}) {
    if (applied = SwapInCopyOnDisk(exe, target); !applied) {
      applied = Fail(Errorf("failed to replace %s: %w", BaseName(target),
                            applied.error()));
      break;
    }
  }
  const std::string mark = JoinPath(dir, kHealthMarkName);
  Status healthy = applied;
  if (applied) {
    (void)platform::RemoveFile(mark);
    healthy = EnsureServiceRuns(system.run, daemon);
    if (healthy)
      healthy = WatchHealth(mark, kVersion, kHealthWatch);
  }
  if (healthy) {
    Log(kInfo, "Service at version %s is healthy", kVersion);
    return {};
  }

  Log(kError, "Upgrade to %s failed, rolling back to %s: %v", kVersion, shown,
      healthy.error());
  StopAndWait();
  const UpgradeRollback steps{SwapInCopyOnDisk, [&system, &daemon] {
                                return EnsureServiceRuns(system.run, daemon);
                              }};
  return RollBackUpgrade(kept, healthy.error(), shown, steps);
}

Status RollBackUpgrade(std::vector<std::pair<std::string, std::string>>& kept,
                       const Error& cause,
                       const std::string& previousVersion,
                       const UpgradeRollback& steps) {
  Status restored;
  for (auto it = kept.begin(); it != kept.end();) {
    const auto& [target, previous] = *it;
    if (auto s = steps.putBack(previous, target); !s) {
      Log(kError, "Failed to put the previous %s back: %v", BaseName(target),
          s.error());
      if (restored)
        restored = s;
      // Its only copy now: left beside, for the administrator.
      it = kept.erase(it);
      continue;
    }
    ++it;
  }
  // Whatever agent is in place runs: a machine without one is worse off
  // than one with the new release or a mix of the two.
  const Status runs = steps.ensureServiceRuns();
  if (!restored) {
    if (!runs) {
      return Fail(
          Errorf("upgrade failed (%v), the previous agent could not be put "
                 "back (%v), and the agent in place does not run: %w",
                 cause, restored.error(), runs.error()));
    }
    Log(kWarn,
        "The agent in place runs: the previous one could not be put back");
    return Fail(
        Errorf("upgrade failed (%v) and the previous agent could not be put "
               "back: %w",
               cause, restored.error()));
  }
  if (!runs) {
    return Fail(
        Errorf("upgrade failed (%v), and the previous agent does not "
               "run: %w",
               cause, runs.error()));
  }
  Log(kWarn, "The agent runs at its previous version %s", previousVersion);
  // The package fails too, so that Windows Installer keeps the previous
  // package registered for the agent that runs. (Wine 8's rollback of a
  // failed upgrade drops that registration; Windows keeps it.)
  LogEvent(EventKind::kUpdateRolledBack, "Release %s was rolled back to %s",
           kVersion, previousVersion);
  return Fail(Errorf("release %s rolled back: %w", kVersion, cause));
}

namespace {

Status UninstallSteps(const InstallSystem& system) {
  const std::string serviceName(kServiceName);
  const ToolRunner& run = system.run;
  if (auto s = CheckAdministratorOf(system); !s) {
    return Fail(Errorf("administrator privileges required to uninstall: %w",
                       s.error()));
  }
  const Status stop = run("sc", {"stop", serviceName});
  if (!stop)
    Log(kError, "failed to stop service: %v", stop.error());
  if (auto s = run("sc", {"delete", serviceName}); !s) {
    Log(kError, "failed to delete service: %v", s.error());
  }
  // A registered service without its files would fail at every start: they
  // stay, and the service runs again as it did before this run.
  if (auto s = system.confirmServiceDeleted
                   ? system.confirmServiceDeleted()
                   : platform::ConfirmServiceDeleted(serviceName);
      !s) {
    if (stop)
      (void)run("sc", {"start", serviceName});
    return Fail(
        Errorf("the Windows service is still registered: %w", s.error()));
  }

  const std::function<Status()> unregisterSource =
      system.unregisterEventSource ? system.unregisterEventSource
                                   : UnregisterEventLogSource;
  if (auto s = unregisterSource(); !s)
    Log(kWarn, "Failed to remove the event source: %v", s.error());

  const std::string dir = InstallDirOf(system);
  const std::string exe = platform::ExecutablePath().value_or("");
  Status removed = platform::RemoveTree(dir);
  const auto until = std::chrono::steady_clock::now() + kRemoveRetryFor;
  while (!removed && std::chrono::steady_clock::now() < until &&
         !OnlyOwnFilesRemain(dir, exe)) {
    std::this_thread::sleep_for(kRemoveRetryEvery);
    removed = platform::RemoveTree(dir);
  }
  if (removed)
    return {};
  Log(kError, "failed to remove target directory: %v", removed.error());
  Log(kWarn, "directory %s may still be in use by another process.", dir);
  auto scheduled = RemoveAtRestart(dir);
  if (scheduled) {
    Log(kWarn, "removed at the next restart: %s", *scheduled);
  }
  Log(kInfo,
      "please reboot your system and remove the directory manually if "
      "necessary.");
  if (!scheduled) {
    return Fail(Errorf("failed to leave %s for removal at the next restart: %w",
                       dir, scheduled.error()));
  }
  return {};
}

}  // namespace

Status Install(const std::string& token,
               const std::string& serviceUrl,
               const InstallSystem& system) {
  Result<platform::FileLock> lock = LockForChange(system);
  Status s = lock ? InstallSteps(token, serviceUrl, system)
                  : Status(Fail(lock.error()));
  if (!s) {
    LogEvent(EventKind::kInstallFailed, "Installation failed: %v", s.error());
  } else {
    LogEvent(EventKind::kInstalled, "Installation successful");
  }
  return s;
}

Status Uninstall(const InstallSystem& system) {
  Result<platform::FileLock> lock = LockForChange(system);
  Status s = lock ? UninstallSteps(system) : Status(Fail(lock.error()));
  if (!s) {
    LogEvent(EventKind::kUninstallFailed, "Uninstallation failed: %v",
             s.error());
  } else {
    LogEvent(EventKind::kUninstalled, "Uninstallation successful");
    // The lock goes with the installation. A run that takes it in between
    // holds it open, and the deletion then leaves it to that run.
    if (lock->held()) {
      lock->Release();
      (void)platform::RemoveFile(InstallLockPath(InstallDirOf(system)));
    }
  }
  return s;
}

}  // namespace stelvik
