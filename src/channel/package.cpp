#include "channel/package.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "channel/agent_context.h"
#include "channel/reply.h"
#include "platform/files/fs.h"
#include "platform/processes/process.h"
#include "runtime/child_limit.h"
#include "runtime/identity.h"
#include "runtime/log.h"
#include "tools/download.h"

namespace stelvik {

namespace {

// "%v" of a JSON value in messages: its wire-form text.
std::string Text(const json::Value& v) {
  auto text = json::Write(v, json::Form::kWire);
  return text ? *text : std::string("?");
}

// A text member as it reads in messages; other kinds show as JSON.
std::string NameOf(const json::Value& object) {
  const json::Value* name = object.Find("name");
  if (name == nullptr)
    return "";
  const json::String* s = name->AsString();
  return s ? s->str() : Text(*name);
}

// The command text of one command set ("check", "install", "uninstall")
// for this platform, with the lookup errors of that set.
Result<std::string> CommandOf(const json::Value& pkgMap, std::string_view set) {
  const json::Value* package = pkgMap.Find("package");
  if (package == nullptr || !package->IsObject())
    return Fail("invalid package format");
  const json::Value* commands = package->Find(set);
  if (commands == nullptr || !commands->IsObject()) {
    return Fail(Format("no '%s' field or invalid type in package: %v", set,
                       Text(*package)));
  }
  const json::Value* platform = commands->Find(Platform());
  if (platform == nullptr || !platform->IsObject()) {
    return Fail(Format("no '%s' field or invalid type in %s: %v", Platform(),
                       set, Text(*commands)));
  }
  const json::Value* command = platform->Find("command");
  if (command == nullptr || command->AsString() == nullptr) {
    return Fail(Format("no 'command' field or invalid type in %s %s: %v",
                       Platform(), set, Text(*platform)));
  }
  return command->AsString()->str();
}

// The inner package's "name", used by the install and uninstall messages.
std::string InnerName(const json::Value& pkgMap) {
  const json::Value* package = pkgMap.Find("package");
  return package ? NameOf(*package) : "";
}

// A command, and what it starts, may run this long: real installers take
// minutes to an hour, and one that waits for input no one can give would
// otherwise hold the package worker, and every later list, for ever.
constexpr std::chrono::hours kPackageCommandTimeLimit{2};

// Runs one command text through the command interpreter; output discarded.
// Past its limit it is ended and fails with "timed out: ..."
// (ErrorKind::kTimeout).
Status RunShell(const std::string& command, const std::string& working_dir) {
  platform::ProcessOptions options = GetCommandShell(command);
  options.working_dir = working_dir;
  options.time_limit =
      ChildTimeLimit(kPackageCommandTimeLimit, platform::GetEnv);
  auto ran = platform::RunProcessChecked(options);
  if (!ran && ran.error().Is(ErrorKind::kTimeout))
    return Fail(ran.error().Wrap("timed out"));
  if (!ran)
    return Fail(ran.error());
  return {};
}

bool StatusEquals(const json::Value& descriptor, int64_t status) {
  const json::Value* s = descriptor.Find("status");
  const std::optional<double> n = s ? s->AsNumber() : std::nullopt;
  return n && *n == static_cast<double>(status);
}

}  // namespace

platform::ProcessOptions GetCommandShell(const std::string& checkCmd) {
  // cmd.exe does not read \" as a quote, so the standard quoting would
  // alter every command that quotes a path. With /S it takes the text
  // between the outer quotes exactly as the service wrote it.
  // From the system folder, never through the search path, which looks in
  // the agent's own and working folders first.
  platform::ProcessOptions options;
  options.program = platform::SystemTool("cmd.exe");
  options.argv0 = "cmd.exe";
  options.raw_args = "/S /C \"" + checkCmd + "\"";
  return options;
}

Result<bool> PackageCommandCheck(const json::Value& pkgMap) {
  ASSIGN_OR_RETURN(std::string command, CommandOf(pkgMap, "check"));
  Log(kInfo, "Check command for package on %s: %s\n", Platform(), command);
  // A command that fails or cannot even start means "not installed".
  // Only a time-out is worth a line: it took the whole limit to learn.
  const Status ran = RunShell(command, "");
  if (!ran && ran.error().Is(ErrorKind::kTimeout)) {
    Log(kWarn, "Check command for package %s counts as not installed: %v",
        NameOf(pkgMap), ran.error());
  }
  const bool installed = ran.has_value();
  Log(kInfo, "Package %s status: %v\n", NameOf(pkgMap), installed);
  return installed;
}

Status PackageCommandInstall(const std::string& workingDirectory,
                             const json::Value& pkgMap) {
  ASSIGN_OR_RETURN(std::string command, CommandOf(pkgMap, "install"));
  Log(kInfo, "Install command for package on %s: %s\n", Platform(), command);
  if (auto ran = RunShell(command, workingDirectory); !ran) {
    return Fail(Errorf("error installing package: %v", ran.error()));
  }
  auto installed = PackageCommandCheck(pkgMap);
  if (!installed) {
    return Fail(Errorf("error checking package status after installation: %v",
                       installed.error()));
  }
  if (!*installed)
    return Fail(Format("package %s installation failed", InnerName(pkgMap)));
  Log(kInfo, "Package %s installed successfully.\n", InnerName(pkgMap));
  return {};
}

Status PackageCommandUninstall(const json::Value& pkgMap) {
  ASSIGN_OR_RETURN(std::string command, CommandOf(pkgMap, "uninstall"));
  Log(kInfo, "Uninstall command for package on %s: %s\n", Platform(), command);
  if (auto ran = RunShell(command, ""); !ran) {
    return Fail(Errorf("error uninstalling package: %v", ran.error()));
  }
  auto installed = PackageCommandCheck(pkgMap);
  if (!installed) {
    return Fail(Errorf("error checking package status after uninstallation: %v",
                       installed.error()));
  }
  if (*installed)
    return Fail(Format("package %s uninstallation failed", InnerName(pkgMap)));
  Log(kInfo, "Package %s uninstalled successfully.\n", InnerName(pkgMap));
  return {};
}

void ProcessPackages(AgentContext& ctx,
                     const ReplyChan& replyChan,
                     const json::Array& packages) {
  // The channel already queues lists on one worker, in arrival order; the
  // lock keeps runs apart for any other caller too.
  std::lock_guard run(ctx.packageRun);
  ctx.packageProcessing.store(true);
  // Each stays, held against other processes' clean-ups, until the list
  // is done.
  std::vector<ExtractionFolder> extractionFolders;
  // On every way out: the folders go (last first), then the flag.
  struct RunEnd {
    std::vector<ExtractionFolder>& folders;
    std::atomic<bool>& processing;
    ~RunEnd() {
      while (!folders.empty())
        folders.pop_back();
      processing.store(false);
    }
  } runEnd{extractionFolders, ctx.packageProcessing};

  for (const json::Value& element : packages) {
    const auto started = std::chrono::steady_clock::now();
    Log(kInfo, "Processing package: %v\n", Text(element));
    if (!element.IsObject()) {
      Log(kError, "Invalid package format: %v\n", Text(element));
      continue;
    }
    const json::Value* action = element.Find("action");
    if (action == nullptr) {
      Log(kError, "No action found in package: %v\n", Text(element));
      continue;
    }
    const json::String* actionText = action->AsString();
    Log(kInfo, "Action for package: %v\n",
        actionText ? actionText->str() : Text(*action));

    auto initial = PackageCommandCheck(element);
    if (!initial) {
      Log(kError, "Error checking initial package command: %v\n",
          initial.error());
      continue;
    }
    const bool initialPackageStatus = *initial;

    bool doneWork = false;
    bool success = true;
    std::string statusText =
        Format("No action needed for package: %v", NameOf(element));
    if (actionText && *actionText == "install" && !initialPackageStatus) {
      const json::Value* package = element.Find("package");
      const json::Value* id = element.Find("id");
      const json::Value* key = package ? package->Find("key") : nullptr;
      const json::Value* hash = package ? package->Find("hash") : nullptr;
      if (package == nullptr || !package->IsObject() || !id ||
          !id->AsString() || !key || !key->AsString() || !hash ||
          !hash->AsString()) {
        Log(kError, "Invalid package format: %v\n", Text(element));
        continue;
      }
      auto folder = DownloadPackage(ctx.config, *id->AsString(),
                                    *key->AsString(), *hash->AsString());
      if (!folder) {
        statusText = Format("Error downloading package: %v", folder.error());
        success = false;
      } else {
        extractionFolders.push_back(std::move(*folder));
        Log(kInfo, "Installing package: %v\n", Text(element));
        doneWork = true;
        if (auto installed =
                PackageCommandInstall(extractionFolders.back().path(), element);
            installed) {
          statusText =
              Format("Package %v installed successfully", NameOf(element));
        } else {
          statusText =
              Format("Error installing package: %v", installed.error());
          success = false;
        }
      }
    } else if (actionText && *actionText == "uninstall" &&
               initialPackageStatus) {
      Log(kInfo, "Uninstalling package: %v\n", Text(element));
      doneWork = true;
      if (auto removed = PackageCommandUninstall(element); removed) {
        statusText =
            Format("Package %v uninstalled successfully", NameOf(element));
      } else {
        statusText = Format("Error uninstalling package: %v", removed.error());
        success = false;
      }
    }

    bool packageStatus = false;
    if (auto final_check = PackageCommandCheck(element); final_check) {
      packageStatus = *final_check;
    } else {
      Log(kError, "Error checking initial package command: %v\n",
          final_check.error());
    }
    const int64_t status = success ? 1 : 0;

    if (doneWork || !StatusEquals(element, status) ||
        initialPackageStatus != packageStatus) {
      Log(kInfo, "Package status changed for %v: %v -> %v\n", Text(element),
          initialPackageStatus, packageStatus);
      const json::Value* id = element.Find("id");
      json::Object report{
          {"cmd", kCmdPackageReport},
          {"data", json::Object{{"package", id ? *id : json::Value()},
                                {"status", status},
                                {"status_text", statusText}}}};
      Log(kInfo, "%v", Text(report));
      SendMessage(std::move(report), replyChan);
    }
    Log(kInfo, "Processed package: %v in %v\n", Text(element),
        FormatDuration(std::chrono::steady_clock::now() - started));
  }
  Log(kInfo, "Package processing completed.");
}

void CheckPackages(AgentContext& ctx, const ReplyChan& replyChan) {
  if (ctx.packageProcessing.load()) {
    Log(kInfo, "Package check already in progress, skipping this cycle.");
    return;
  }
  Log(kInfo, "Checking for package updates...");
  SendMessage(
      json::Object{{"cmd", kCmdPackageCheck},
                   {"package_updated_at", ctx.packageLastModified.load()}},
      replyChan);
}

}  // namespace stelvik
