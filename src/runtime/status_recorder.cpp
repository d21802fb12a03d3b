#include "runtime/status_recorder.h"

#include <chrono>
#include <utility>

#include "platform/files/replace.h"
#include "platform/processes/process.h"
#include "runtime/identity.h"
#include "runtime/log.h"

namespace stelvik {

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StatusRecorder::StatusRecorder(std::string path,
                               std::function<std::string()> proxy)
    : path_(std::move(path)), proxy_(std::move(proxy)) {
  Write([](ServiceStatus& st) {
    st.version = std::string(kVersion);
    st.processId = platform::CurrentProcessId();
    st.startedAt = UnixSeconds();
  });
}

void StatusRecorder::Identity(std::string_view agentId,
                              std::string_view serviceUrl) {
  Write([&](ServiceStatus& st) {
    st.agentId = CutText(agentId, kMaxStatusText);
    st.serviceUrl = CutText(RedactAddress(serviceUrl), kMaxStatusText);
  });
}

void StatusRecorder::ChannelOpened() {
  Write([](ServiceStatus& st) {
    st.channelOpen = true;
    st.channelOpenedAt = UnixSeconds();
  });
}

void StatusRecorder::ChannelFailed(const Error& error,
                                   std::string_view secret) {
  const std::string secrets[] = {std::string(secret)};
  std::string text = RedactText(error.Text(), secrets);
  Write([&](ServiceStatus& st) {
    st.channelOpen = false;
    st.channelFailedAt = UnixSeconds();
    st.channelError = std::move(text);
  });
}

void StatusRecorder::KeyRenewed() {
  Write([](ServiceStatus& st) { st.keyRenewedAt = UnixSeconds(); });
}

void StatusRecorder::UpdateChecked(std::string_view outcome) {
  std::string text = RedactText(outcome);
  Write([&](ServiceStatus& st) {
    st.updateCheckedAt = UnixSeconds();
    st.updateOutcome = std::move(text);
  });
}

void StatusRecorder::Stopping() {
  Write([](ServiceStatus& st) { st.channelOpen = false; });
}

void StatusRecorder::Write(const std::function<void(ServiceStatus&)>& change) {
  // Asked outside the lock: it may read the machine's proxy setting.
  const std::string proxy = proxy_ ? RedactAddress(proxy_(), false) : "";
  std::lock_guard lock(mu_);
  change(status_);
  status_.proxy = CutText(proxy, kMaxStatusText);
  status_.writtenAt = UnixSeconds();
  // Written beside and swapped in: a reader never sees half a file. The
  // first write takes the install folder's list (Users may read); later
  // ones keep the list of the file they replace.
  if (Status s = platform::WriteFileReplacing(path_, FormatStatusFile(status_));
      !s) {
    if (!warned_)
      Log(kWarn, "Failed to write the status file: %v", s.error());
    warned_ = true;
  } else {
    warned_ = false;
  }
}

}  // namespace stelvik
