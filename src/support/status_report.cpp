/*
 * Turns StatusInputs into a health verdict and two renderings. DecideHealth runs its checks in a
 * fixed order, and the first one that fails supplies the single problem text. StatusObject lays
 * the same facts out as flat JSON members, with null for empty texts and zero times. RenderStatus
 * writes them as aligned lines for people. All times are Unix seconds, with 0 meaning never.
 */
#include "base/format.h"
#include "base/path.h"
#include "support/status.h"

namespace stelvik {
namespace {

// The state number that ServiceStateName names "running".
constexpr uint32_t kServiceRunning = 4;

// A zero time becomes JSON null; any other time becomes UTC text.
json::Value TimeValue(int64_t at) {
  return at == 0 ? json::Value() : json::Value(FormatUtcTime(at));
}

std::string TimeText(int64_t at) {
  return at == 0 ? std::string("never") : FormatUtcTime(at);
}

// A service manager error comes before everything else, because the installed flag and the state
// mean nothing without an answer.
std::string ServiceText(const StatusInputs& in) {
  if (!in.managerError.empty())
    return "unknown (" + in.managerError + ")";
  if (!in.serviceInstalled)
    return "not installed";
  std::string text = ServiceStateName(in.serviceState);
  if (in.serviceProcessId != 0)
    text += Format(" (process %d)", in.serviceProcessId);
  return text;
}

std::string ChannelText(const ServiceStatus& st) {
  if (st.channelOpen)
    return "open since " + TimeText(st.channelOpenedAt);
  if (st.channelOpenedAt == 0)
    return "closed, not opened since the service started";
  return "closed, last opened " + TimeText(st.channelOpenedAt);
}

}  // namespace

// A number outside 1 to 7 is shown as "state N" rather than dropped.
std::string ServiceStateName(uint32_t state) {
  switch (state) {
    case 1:
      return "stopped";
    case 2:
      return "start pending";
    case 3:
      return "stop pending";
    case 4:
      return "running";
    case 5:
      return "continue pending";
    case 6:
      return "pause pending";
    case 7:
      return "paused";
  }
  return Format("state %d", state);
}

Health DecideHealth(const StatusInputs& in) {
  // Each check returns as soon as it fails, so the problem names the first thing that is wrong:
  // the service manager, then the installation, the running state, the status file and finally the
  // channel.
  if (!in.managerError.empty())
    return {false, "cannot ask the service manager: " + in.managerError};
  if (!in.serviceInstalled)
    return {false, "the service \"Stelvik\" is not installed"};
  if (in.serviceState != kServiceRunning)
    return {false, "the service is " + ServiceStateName(in.serviceState)};
  if (!in.file)
    return {false, "no status from the service: " + in.fileError};
  const ServiceStatus& st = *in.file;
  // A service that was killed leaves its last word behind: only the
  // running process's own file tells of its channel.
  if (st.processId != 0 && in.serviceProcessId != 0 &&
      st.processId != in.serviceProcessId) {
    return {false, Format("no status from the running service (process %d); "
                          "the status file is of process %d",
                          in.serviceProcessId, st.processId)};
  }
  if (st.channelOpen)
    return {true, ""};
  // A time after now (the clock was set back since) says nothing of how
  // long ago the channel opened: unknown, so not healthy.
  const bool future = st.channelOpenedAt > in.now;
  // Example with kRecentChannelSeconds = 600: at now 10000, an opening at 9500 is 500 seconds ago
  // and healthy, while one at 9000 is 1000 seconds ago and not healthy.
  if (st.channelOpenedAt != 0 && !future &&
      in.now - st.channelOpenedAt <= kRecentChannelSeconds) {
    return {true, ""};
  }
  // There are three closed cases: never opened, opened at a time later than now, or opened too
  // long ago. The channel's last error is added to each of them.
  std::string problem =
      st.channelOpenedAt == 0
          ? std::string("the channel has not opened since the service started")
      : future ? "the channel is closed and its last opening is unknown: " +
                     FormatUtcTime(st.channelOpenedAt) +
                     " is later than now (the clock was set back)"
               : "the channel has been closed since " +
                     FormatUtcTime(st.channelOpenedAt);
  if (!st.channelError.empty())
    problem += ": " + st.channelError;
  return {false, problem};
}

json::Value StatusObject(const StatusInputs& in, const Health& health) {
  // Without a status file, `st` is a default ServiceStatus, so its texts and times come out as
  // null and channel_open as false.
  const ServiceStatus st = in.file.value_or(ServiceStatus{});
  // `known` separates "no status file", which gives a null proxy, from an empty proxy meaning
  // direct, which is written as an empty string.
  const bool known = in.file.has_value();
  const auto text = [](const std::string& t) {
    return t.empty() ? json::Value() : json::Value(t);
  };
  return json::Object{
      {"healthy", health.healthy},
      {"problem", text(health.problem)},
      {"service_installed", in.serviceInstalled},
      {"service_state", in.serviceInstalled
                            ? json::Value(ServiceStateName(in.serviceState))
                            : json::Value()},
      {"service_process_id", int64_t{in.serviceProcessId}},
      {"installed_version", text(in.installedVersion)},
      {"running_version", text(st.version)},
      {"service_started_at", TimeValue(st.startedAt)},
      {"agent_id", text(st.agentId)},
      {"service_url", text(st.serviceUrl)},
      {"proxy", known ? json::Value(st.proxy) : json::Value()},
      {"channel_open", st.channelOpen},
      {"channel_opened_at", TimeValue(st.channelOpenedAt)},
      {"channel_failed_at", TimeValue(st.channelFailedAt)},
      {"channel_error", text(st.channelError)},
      {"key_renewed_at", TimeValue(st.keyRenewedAt)},
      {"update_checked_at", TimeValue(st.updateCheckedAt)},
      {"update_outcome", text(st.updateOutcome)},
      {"held_back_release", text(in.heldBackRelease)},
      {"rolled_back_at", TimeValue(in.rolledBackAt)},
      {"held_back_until", TimeValue(in.heldBackUntil)},
      {"install_folder", in.installFolder},
      {"log_folder", JoinPath(in.installFolder, "log")},
      {"status_file", JoinPath(in.installFolder, kStatusFileName)},
      {"status_written_at", TimeValue(st.writtenAt)},
      {"status_error", text(in.fileError)},
  };
}

std::string RenderStatus(const StatusInputs& in, const Health& health) {
  std::string out =
      health.healthy ? "Stelvik agent: healthy\n"
                     : "Stelvik agent: NOT HEALTHY: " + health.problem + "\n";
  // The labels are padded so the values line up. The channel-failure label fills the whole width,
  // so its value starts with its own space.
  const auto line = [&out](std::string_view label, std::string_view value) {
    out += Format("  %s%s\n", label, value);
  };
  line("Service \"Stelvik\":   ", ServiceText(in));
  line("Installed version:   ",
       in.installedVersion.empty() ? "unknown" : in.installedVersion);
  // Without a status file only the reason it is missing is shown, in place of all the facts the
  // file would give.
  if (in.file) {
    const ServiceStatus& st = *in.file;
    line("Running version:     ", st.version);
    line("Service started:     ", TimeText(st.startedAt));
    line("Agent id:            ", st.agentId.empty() ? "unknown" : st.agentId);
    line("Web service:         ",
         st.serviceUrl.empty() ? "unknown" : st.serviceUrl);
    line("Proxy:               ",
         st.proxy.empty() ? "none (direct)" : st.proxy);
    line("Channel:             ", ChannelText(st));
    if (st.channelFailedAt != 0) {
      line("Last channel failure:",
           Format(" %s: %s", TimeText(st.channelFailedAt), st.channelError));
    }
    line("Access key renewed:  ", TimeText(st.keyRenewedAt));
    line("Last update check:   ",
         st.updateCheckedAt == 0
             ? std::string("never")
             : TimeText(st.updateCheckedAt) + ": " + st.updateOutcome);
  } else {
    line("Status file:         ", "none: " + in.fileError);
  }
  // Shown only while a rolled-back release is still held back.
  if (!in.heldBackRelease.empty()) {
    line("Held-back release:   ",
         Format("%s, rolled back %s, held back until %s", in.heldBackRelease,
                TimeText(in.rolledBackAt), TimeText(in.heldBackUntil)));
  }
  line("Logs:                ", JoinPath(in.installFolder, "log"));
  return out;
}

}  // namespace stelvik
