#include "winservice/daemon.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "api/network.h"
#include "api/rotate.h"
#include "base/format.h"
#include "base/thread.h"
#include "channel/agent_context.h"
#include "channel/communicate.h"
#include "config/config.h"
#include "platform/files/fs.h"
#include "platform/processes/process.h"
#include "platform/system/service_host.h"
#include "runtime/event_log_sink.h"
#include "runtime/events.h"
#include "runtime/identity.h"
#include "runtime/log.h"
#include "runtime/status_recorder.h"
#include "update/check.h"
#include "update/handoff.h"
#include "update/marks.h"
#include "winservice/handler.h"

namespace stelvik {
namespace {

constexpr unsigned kFatalExitCode = 9;

[[noreturn]] void Fatal(const std::string& fault) {
  LogEvent(EventKind::kServiceFatal, "Fatal error: %v", fault);
  platform::ExitNow(kFatalExitCode);
}

// A stop ends the process without waiting for the worker, so its thread is
// never joined: the object stays until the process ends.
std::jthread* g_worker = nullptr;
std::jthread* g_updateChecks = nullptr;
// Made by the handler before the worker starts, and never destroyed, for
// the same reason.
StatusRecorder* g_status = nullptr;

// The status file beside the executables, with the proxy that reaches the
// web service of `ctx`'s configuration.
StatusRecorder* NewStatusRecorder(AgentContext& ctx) {
  std::string path = BesideExecutable(kStatusFileName).value_or("");
  return new StatusRecorder(std::move(path), [&ctx] {
    Result<std::shared_ptr<const Config>> config = ctx.config.LoadConfig();
    if (!config)
      return std::string();
    return AgentNetworkSettings()
        .proxy_for((*config)->serviceUrl)
        .value_or(std::string());
  });
}

// What the service tells its status file, beside its log.
void RecordStatusEvents(AgentContext& ctx) {
  ctx.config.SetPublishedHook([] { g_status->KeyRenewed(); });
  ctx.channelOpened = [] {
    MarkServiceHealthy();
    g_status->ChannelOpened();
  };
  ctx.channelFailed = [&ctx](const Error& error) {
    // The key is the one secret an error could echo.
    Result<std::shared_ptr<const Config>> config = ctx.config.LoadConfig();
    g_status->ChannelFailed(error, config ? (*config)->accessKey : "");
  };
  if (Result<std::shared_ptr<const Config>> config = ctx.config.LoadConfig())
    g_status->Identity((*config)->id, (*config)->serviceUrl);
}

// A service that runs for a year still updates: the check is repeated once
// a day of uptime. Without the thread the service only checks at start.
void StartDailyUpdateChecks(AgentContext& ctx) {
  Result<std::jthread> checks = StartThread([&ctx] {
    RunDailyUpdateChecks(ctx.config, [](const Result<UpdateCheck>& check) {
      g_status->UpdateChecked(UpdateCheckOutcome(check));
    });
  });
  if (!checks) {
    Log(kError, "Failed to start the daily update check: %v", checks.error());
    return;
  }
  g_updateChecks = new std::jthread(std::move(*checks));
}

// Renews the key, checks for a release (handing over to the updater when
// there is one) and then runs the channel for the life of the service.
void ServiceWorker(AgentContext& ctx) {
  platform::GuardThreadFaults(Fatal);
  CrashGuard(
      [&ctx] {
        // An agent installed before it had an event source, or one whose
        // registration went, writes events without their texts otherwise.
        if (Result<std::string> exe = platform::ExecutablePath())
          RegisterEventLogSourceIfMissing(*exe);
        RecordStatusEvents(ctx);
        RenewAccessKey(ctx.config);
        auto check = CheckForUpdates(ctx.config);
        g_status->UpdateChecked(UpdateCheckOutcome(check));
        if (!check) {
          Log(kWarn, "Failed to check for updates: %v", check.error());
        } else if (check->available) {
          Log(kInfo, "Update available, updating daemon...");
          Update();
        }
        StartDailyUpdateChecks(ctx);
        Communicate(ctx);
      },
      Fatal);
}

Status StartWorker(AgentContext& ctx) {
  if (g_status == nullptr)
    g_status = NewStatusRecorder(ctx);
  Result<std::jthread> worker = StartThread([&ctx] { ServiceWorker(ctx); });
  if (!worker) {
    Log(kError, "Failed to start the service worker: %v", worker.error());
    return Fail(worker.error().Wrap("failed to start the service worker"));
  }
  g_worker = new std::jthread(std::move(*worker));
  LogEvent(EventKind::kServiceStarted, "Service started at version %s",
           kVersion);
  return {};
}

void ServiceStopping() {
  if (g_status != nullptr)
    g_status->Stopping();
  LogEvent(EventKind::kServiceStopped, "Service stopped");
}

}  // namespace

void Daemon(AgentContext& ctx) {
  auto isService = platform::IsWindowsService();
  if (!isService)
    return;
  const MyService service{[&ctx] { return StartWorker(ctx); }, ServiceStopping};
  const platform::ServiceHandler handler =
      [&service](const std::vector<std::string>& args,
                 platform::ServiceQueues& queues) {
        return service.Execute(args, queues);
      };
  if (*isService) {
    (void)platform::RunService(kServiceName, handler);
  } else {
    (void)platform::RunInConsole(kServiceName, handler);
  }
}

}  // namespace stelvik
