#include "platform/system/service_host.h"

#include "platform/core/win.h"

#include <tlhelp32.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "platform/core/unique_handle.h"

namespace stelvik::platform {
namespace {

// The queue pair of one handler run. Requests pass without a buffer: an
// offer returns once the handler has taken it, or at once when the
// handler has returned, so that no signal or manager call waits for ever.
class Queues final : public ServiceQueues {
 public:
  // `report` passes a status on (to the manager, or nowhere).
  explicit Queues(std::function<void(const ServiceStatus&)> report)
      : report_(std::move(report)) {
    last_.state = svc::kStopped;
  }

  void Offer(uint32_t cmd, uint32_t eventType, uintptr_t eventData) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_)
      return;
    slot_ = ChangeRequest{cmd, eventType, eventData, 0, last_};
    const uint64_t mine = ++offered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || taken_ >= mine; });
  }

  ChangeRequest Receive() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value(); });
    ChangeRequest r = *std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return r;
  }

  void Report(const ServiceStatus& status) override {
    {
      std::lock_guard lock(mu_);
      last_ = status;
    }
    report_(status);
  }

  // The handler has returned: later offers are dropped.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    slot_.reset();
    cv_.notify_all();
  }

 private:
  std::function<void(const ServiceStatus&)> report_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ChangeRequest> slot_;
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  ServiceStatus last_;
};

// One service per process: the dispatcher's callbacks take no context of
// ours except through these.
struct ServiceRun {
  std::wstring name;
  const ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  Queues* queues = nullptr;
};
ServiceRun g_service;
Queues* g_console_queues = nullptr;
std::mutex g_console_mu;

void SendStatus(const ServiceStatus& s) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.state;
  st.dwControlsAccepted = s.accepts;
  st.dwWin32ExitCode = s.win32ExitCode;
  st.dwServiceSpecificExitCode = s.serviceExitCode;
  st.dwCheckPoint = s.checkPoint;
  st.dwWaitHint = s.waitHint;
  SetServiceStatus(g_service.status_handle, &st);
}

DWORD WINAPI HandlerEx(DWORD control,
                       DWORD eventType,
                       LPVOID eventData,
                       LPVOID) {
  g_service.queues->Offer(control, eventType,
                          reinterpret_cast<uintptr_t>(eventData));
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  g_service.status_handle =
      RegisterServiceCtrlHandlerExW(g_service.name.c_str(), HandlerEx, nullptr);
  if (g_service.status_handle == nullptr)
    return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i)
    args.push_back(Narrow(argv[i]));
  const ServiceExit exit = (*g_service.handler)(args, *g_service.queues);
  g_service.queues->Close();
  ServiceStatus stopped;
  stopped.state = svc::kStopped;
  if (exit.serviceSpecific) {
    stopped.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    stopped.serviceExitCode = exit.exitCode;
  } else {
    stopped.win32ExitCode = exit.exitCode;
  }
  // The manager may still call HandlerEx after this report: the closed
  // queue, which lives as long as the dispatcher, drops those calls.
  SendStatus(stopped);
}

BOOL WINAPI ConsoleSignal(DWORD) {
  std::lock_guard lock(g_console_mu);
  if (g_console_queues != nullptr)
    g_console_queues->Offer(svc::kControlStop, 0, 0);
  return TRUE;
}

// One guarded thread per process: the service worker.
std::atomic<DWORD> g_guarded_thread{0};
void (*g_on_fault)(const std::string&) = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

LONG WINAPI FaultFilter(EXCEPTION_POINTERS* info) {
  if (GetCurrentThreadId() == g_guarded_thread.load() &&
      g_on_fault != nullptr) {
    const EXCEPTION_RECORD& r = *info->ExceptionRecord;
    g_on_fault(Format("exception 0x%x at address 0x%x",
                      static_cast<uint64_t>(r.ExceptionCode),
                      reinterpret_cast<uint64_t>(r.ExceptionAddress)));
  }
  return g_previous_filter != nullptr ? g_previous_filter(info)
                                      : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void GuardThreadFaults(void (*onFault)(const std::string& fault)) {
  g_on_fault = onFault;
  g_guarded_thread.store(GetCurrentThreadId());
  g_previous_filter = SetUnhandledExceptionFilter(FaultFilter);
}

Result<bool> IsWindowsService() {
  // The manager starts every service process itself: its parent is
  // services.exe.
  UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot)
    return Fail(LastError("list processes"));
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
       ok = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self)
      parent = entry.th32ParentProcessID;
  }
  if (parent == 0)
    return false;
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
       ok = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == parent) {
      return _wcsicmp(entry.szExeFile, L"services.exe") == 0;
    }
  }
  return false;
}

Status RunService(std::string_view name, const ServiceHandler& handler) {
  g_service.name = Wide(name);
  g_service.handler = &handler;
  Queues queues(SendStatus);
  g_service.queues = &queues;
  SERVICE_TABLE_ENTRYW table[] = {{g_service.name.data(), ServiceMain},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table))
    return Fail(LastError("start service dispatcher"));
  return {};
}

Status RunInConsole(std::string_view, const ServiceHandler& handler) {
  Queues queues([](const ServiceStatus&) {});
  {
    std::lock_guard lock(g_console_mu);
    g_console_queues = &queues;
  }
  if (!SetConsoleCtrlHandler(ConsoleSignal, TRUE)) {
    std::lock_guard lock(g_console_mu);
    g_console_queues = nullptr;
    return Fail(LastError("set console signal handler"));
  }
  handler({}, queues);
  // Signals after this point find no queue; one that is offering now is
  // released by Close before the queue goes.
  queues.Close();
  std::lock_guard lock(g_console_mu);
  g_console_queues = nullptr;
  return {};
}

}  // namespace stelvik::platform
