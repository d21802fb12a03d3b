#include "install_windows.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "config.h"
#include "daemon.h"
#include "log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "register.h"
#include "service_handler.h"

namespace stelvik {
namespace {

constexpr std::string_view kDisplayName = "Halvane Stelvik";
constexpr std::string_view kDescription =
    "Background service for Halvane Stelvik: endpoint visibility, monitoring, "
    "and rapid risk "
    "detection.";
constexpr std::string_view kDataFolderName = "Halvane-Stelvik";

// A removal that fails right after `sc stop` mostly meets a service process
// that is still ending; it is tried again for this long.
constexpr auto kRemoveRetryFor = std::chrono::seconds(15);
constexpr auto kRemoveRetryEvery = std::chrono::milliseconds(500);

// Copies every byte of `from` into a new or truncated file `to`.
Status CopyFileBytes(const std::string& from,
                     const std::string& to,
                     std::string_view openFailed,
                     std::string_view createFailed,
                     std::string_view copyFailed) {
  auto source = platform::File::OpenForReading(from);
  if (!source)
    return Fail(Errorf("%s: %w", openFailed, source.error()));
  auto target = platform::File::OpenForWriting(to, /*read_only=*/false);
  if (!target)
    return Fail(Errorf("%s: %w", createFailed, target.error()));
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = source->Read(buf);
    if (!n)
      return Fail(Errorf("%s: %w", copyFailed, n.error()));
    if (*n == 0)
      break;
    if (auto w = target->Write(std::span<const uint8_t>(buf.data(), *n)); !w) {
      return Fail(Errorf("%s: %w", copyFailed, w.error()));
    }
  }
  (void)target->Close();
  (void)source->Close();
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

std::string ServiceExecutableName(std::string_view base) {
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos)
    return std::string(base) + "d";
  return std::string(base.substr(0, dot)) + "d" + std::string(base.substr(dot));
}

Status Install(const std::string& token,
               const std::string& serviceUrl,
               const ToolRunner& run) {
  const std::string serviceName(kServiceName);
  if (auto s = run("net", {"session"}); !s) {
    return Fail(
        Errorf("administrator rights are missing, required to install: %w",
               s.error()));
  }

  ASSIGN_OR_RETURN(const std::string exe, platform::ExecutablePath(),
                   "failed to get executable path");
  const std::string dir = InstallDir();
  const std::string targetConfig = JoinPath(dir, "agent.json");
  const std::string targetExe =
      JoinPath(dir, ServiceExecutableName(BaseName(exe)));
  // A second installation must not overwrite the first one's identity or
  // executable (the copy would even truncate the file it reads when run
  // from the install folder), nor its undo remove them.
  for (const std::string& earlier : {targetConfig, targetExe}) {
    if (platform::PathExists(earlier)) {
      return Fail(Format(
          "the agent is already installed (%s exists): uninstall it first",
          earlier));
    }
  }

  const bool createdDir = !platform::PathExists(dir);
  if (auto s = platform::CreateDirs(dir); !s) {
    return Fail(Errorf("failed to create target directory: %w", s.error()));
  }
  std::vector<RollbackAction> rollbacks;
  const std::string startDir = platform::WorkingDir().value_or(DirName(exe));
  rollbacks.push_back([=] {
    // Windows refuses to remove a process's working folder.
    (void)platform::SetWorkingDir(startDir);
    if (createdDir) {
      (void)platform::RemoveTree(dir);
    } else {
      (void)platform::RemoveFile(targetConfig);
      (void)platform::RemoveFile(targetExe);
    }
  });
  auto undo = [&](Error e) {
    Rollback(rollbacks);
    return Fail(std::move(e));
  };

  if (auto s = platform::SetWorkingDir(dir); !s) {
    return undo(Errorf("failed to change working directory: %w", s.error()));
  }
  if (!DoesConfigExist()) {
    // Only agent.json, copied below, keeps the record.
    ConfigCache configs;
    if (auto s = Register(configs, token, serviceUrl); !s) {
      return undo(Errorf("failed to register: %v", s.error()));
    }
  }
  if (auto s = CopyFileBytes(
          GetConfigFile(), targetConfig, "failed to open existing config",
          "failed to create target config", "failed to copy config");
      !s) {
    return undo(s.error());
  }
  if (auto s = CopyFileBytes(exe, targetExe, "failed to open source executable",
                             "failed to create target executable",
                             "failed to copy executable");
      !s) {
    return undo(s.error());
  }
  // The copy is created writable, which is all of mode 0755 that Windows
  // keeps: there is no mode left to set.

  if (auto s = run("icacls", {targetConfig, "/inheritance:r", "/grant",
                              "Administrators:F", "/grant", "SYSTEM:F",
                              "/remove", "Users", "/remove", "Everyone"});
      !s) {
    return undo(Errorf("failed to set directory permissions: %w", s.error()));
  }
  if (auto s =
          run("sc.exe",
              {"create", serviceName, "binPath=", "\"" + targetExe + "\"",
               "DisplayName=", std::string(kDisplayName), "start=", "auto"});
      !s) {
    return undo(Errorf("failed to create Windows service: %w", s.error()));
  }
  rollbacks.push_back([&run, serviceName] {
    (void)run("sc.exe", {"delete", serviceName});
  });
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
  if (auto s = run("sc.exe", {"start", serviceName}); !s) {
    return undo(Errorf("failed to start Windows service: %w", s.error()));
  }

  // Only now that the installed copy holds the identity: a failed run
  // keeps it here for the next try, where the enrolment token may no
  // longer be accepted. Files still open (this process's log) stay.
  (void)platform::RemoveTree(JoinPath(platform::TempDir(), kDataFolderName));
  return {};
}

Status Uninstall(const ToolRunner& run) {
  const std::string serviceName(kServiceName);
  if (auto s = run("net", {"session"}); !s) {
    return Fail(Errorf("administrator privileges required to uninstall: %w",
                       s.error()));
  }
  if (auto s = run("sc", {"stop", serviceName}); !s) {
    Log(kError, "failed to stop service: %v", s.error());
  }
  if (auto s = run("sc", {"delete", serviceName}); !s) {
    Log(kError, "failed to delete service: %v", s.error());
  }
  const std::string dir = InstallDir();
  Status removed = platform::RemoveTree(dir);
  const auto until = std::chrono::steady_clock::now() + kRemoveRetryFor;
  while (!removed && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kRemoveRetryEvery);
    removed = platform::RemoveTree(dir);
  }
  if (!removed) {
    Log(kError, "failed to remove target directory: %v", removed.error());
    Log(kWarn, "directory %s may still be in use by another process.", dir);
    Log(kInfo,
        "please reboot your system and remove the directory manually if "
        "necessary.");
  }
  return {};
}

}  // namespace stelvik
