/*
 * Asks the Service Control Manager about one service by name, opening the manager and then the
 * service with only the access each question needs. In both functions a name the manager does not
 * know counts as an answer, not a failure: ConfirmServiceDeleted succeeds and QueryServiceState
 * reports the service as not installed. The handles are closed when their owners leave scope, on
 * every return.
 */
#include "platform/system/service_manager.h"

#include "base/format.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"

namespace stelvik::platform {

Status ConfirmServiceDeleted(std::string_view name) {
  UniqueServiceHandle manager(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager)
    return Fail(LastError("open service manager"));
  // DELETE is the only right asked for, and SC_MANAGER_CONNECT is enough on the manager to open a
  // service.
  UniqueServiceHandle service(
      OpenServiceW(manager.get(), Wide(name).c_str(), DELETE));
  if (!service) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST)
      return {};
    return Fail(SystemError(Format("open service %s", name), code));
  }
  // Asking to delete again is how the manager tells a service on its way
  // out (already marked) from one that stays.
  if (DeleteService(service.get()))
    return {};
  const DWORD code = GetLastError();
  if (code == ERROR_SERVICE_MARKED_FOR_DELETE)
    return {};
  return Fail(SystemError(Format("delete service %s", name), code));
}

Result<ServiceState> QueryServiceState(std::string_view name) {
  UniqueServiceHandle manager(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager)
    return Fail(LastError("open service manager"));
  UniqueServiceHandle service(
      OpenServiceW(manager.get(), Wide(name).c_str(), SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST)
      return ServiceState{};
    return Fail(SystemError(Format("open service %s", name), code));
  }
  // The buffer is exactly one SERVICE_STATUS_PROCESS, the layout SC_STATUS_PROCESS_INFO fills, so
  // `needed` is not read afterwards.
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                            reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return Fail(LastError(Format("query service %s", name)));
  }
  return ServiceState{true, status.dwCurrentState, status.dwProcessId};
}

}  // namespace stelvik::platform
