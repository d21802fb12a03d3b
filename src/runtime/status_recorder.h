// The service's writer of its status file (status_file.h): it keeps the
// record in memory and writes it beside the executables at each event of
// the service's life, never on a timer.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/status_file.h"

namespace stelvik {

class StatusRecorder {
 public:
  // Starts the record of this process (version, process id, start time)
  // and writes it, so a previous process's open channel is not shown.
  // `path` is the status file; `proxy` names the proxy that reaches the
  // web service now (empty: direct), asked at every write.
  StatusRecorder(std::string path, std::function<std::string()> proxy);

  // The agent's id and web service, once the configuration is loaded.
  void Identity(std::string_view agentId, std::string_view serviceUrl);
  void ChannelOpened();
  // The channel failed to open or closed; `secrets` are texts the error
  // might hold that must not reach the file (the access key).
  void ChannelFailed(const Error& error, std::string_view secret);
  void KeyRenewed();
  void UpdateChecked(std::string_view outcome);
  // The service is stopping: its channel goes with it.
  void Stopping();

 private:
  // Applies `change`, stamps the time and writes the file; called with
  // `mu_` not held.
  void Write(const std::function<void(ServiceStatus&)>& change);

  const std::string path_;
  const std::function<std::string()> proxy_;
  std::mutex mu_;
  ServiceStatus status_;
  bool warned_ = false;
};

// Seconds since 1970 now.
int64_t UnixSeconds();

}  // namespace stelvik
