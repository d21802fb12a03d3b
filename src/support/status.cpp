/*
 * Gathers what -status reports into one StatusInputs: the service's state from the service
 * manager, the installed daemon's file version, the service's status file and the updater's
 * rollback record. A source that fails leaves its fields at their defaults or sets an error text,
 * so gathering as a whole never fails. StatusJson and RunStatusCommand each gather afresh, then
 * pass the inputs to DecideHealth and to StatusObject or RenderStatus.
 */
#include "support/status.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/files/fs.h"
#include "platform/processes/process.h"
#include "platform/system/resource.h"
#include "platform/system/service_manager.h"
#include "runtime/identity.h"
#include "runtime/layout.h"
#include "runtime/status_recorder.h"
#include "update/marks.h"
#include "update/versions.h"
#include "winservice/handler.h"

namespace stelvik {
namespace {

// A file of the install folder, at most `max` bytes: a larger one is not
// what the agent wrote.
Result<std::string> ReadSmallFile(const std::string& path, size_t max) {
  ASSIGN_OR_RETURN(platform::File file, platform::File::OpenForReading(path));
  // Reading max + 1 bytes tells from a single read whether the file is too large. With max 4, a
  // 5-byte file returns n = 5 > 4 and fails.
  std::vector<uint8_t> bytes(max + 1);
  ASSIGN_OR_RETURN(const size_t n, file.ReadAt(0, bytes));
  if (n > max)
    return Fail(Format("%s is larger than %d bytes", path, max));
  return std::string(bytes.begin(), bytes.begin() + n);
}

void ReadServiceStatusFile(StatusInputs& in) {
  Result<std::string> text = ReadSmallFile(
      JoinPath(in.installFolder, kStatusFileName), kMaxStatusFileSize);
  if (!text) {
    // When neither the install folder nor the service exists, the file error is replaced by a
    // plain sentence that says so.
    in.fileError = platform::PathExists(in.installFolder) || in.serviceInstalled
                       ? text.error().Text()
                       : "the install folder does not exist";
    return;
  }
  Result<ServiceStatus> status = ParseStatusFile(*text);
  if (!status) {
    in.fileError = "cannot read the status file: " + status.error().Text();
    return;
  }
  in.file = std::move(*status);
}

void ReadRollbackRecord(StatusInputs& in) {
  Result<std::string> text = ReadSmallFile(
      JoinPath(in.installFolder, kRollbackRecordName), kMaxStatusFileSize);
  // A missing or unreadable record is normal and silent. Only a record whose release is still held
  // back at in.now fills the held-back fields.
  if (!text)
    return;
  const std::optional<RollbackRecord> record = ParseRollbackRecord(*text);
  if (!record || !IsHeldBack(*record, record->version, in.now))
    return;
  in.heldBackRelease = CutText(record->version, kMaxStatusText);
  in.rolledBackAt = record->at;
  // The hold ends at the rollback's time plus kRolledBackHold counted in whole seconds.
  in.heldBackUntil =
      record->at +
      std::chrono::duration_cast<std::chrono::seconds>(kRolledBackHold).count();
}

}  // namespace

StatusInputs GatherStatus() {
  StatusInputs in;
  in.now = UnixSeconds();
  in.installFolder = InstallDir();
  if (Result<platform::ServiceState> service =
          platform::QueryServiceState(kServiceName)) {
    in.serviceInstalled = service->installed;
    in.serviceState = service->state;
    in.serviceProcessId = service->processId;
  } else {
    // The service fields keep their defaults (not installed, state 0, process 0), and DecideHealth
    // reports this error first.
    in.managerError = service.error().Text();
  }
  const std::string daemon = JoinPath(in.installFolder, kDaemonName);
  if (platform::PathExists(daemon))
    in.installedVersion = platform::FileVersion(daemon).value_or("");
  ReadServiceStatusFile(in);
  ReadRollbackRecord(in);
  return in;
}

Result<std::string> StatusJson() {
  const StatusInputs in = GatherStatus();
  return json::Write(StatusObject(in, DecideHealth(in)), json::Form::kWire);
}

int RunStatusCommand(bool json) {
  const StatusInputs in = GatherStatus();
  const Health health = DecideHealth(in);
  if (json) {
    Result<std::string> text =
        json::Write(StatusObject(in, health), json::Form::kWire);
    // If the JSON cannot be written, "{}" is printed instead, and the exit code still follows the
    // health verdict.
    platform::WriteStdout((text ? *text : std::string("{}")) + "\n");
  } else {
    platform::WriteStdout(RenderStatus(in, health));
  }
  return health.healthy ? kStatusHealthy : kStatusNotHealthy;
}

}  // namespace stelvik
