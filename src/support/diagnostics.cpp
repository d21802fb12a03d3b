/*
 * Collects the support bundle as named text parts, each with a time, and writes them all to one
 * ZIP archive. WriteDiagnostics drives the whole run. It first builds the Redactor from this
 * machine's secrets, then calls the collectors in a fixed order, and adds collect.txt last so that
 * it holds every problem the earlier collectors recorded through Bundle::Problem. A collector that
 * fails records why and lets the others run, and most still add a part that says what went wrong.
 * Redaction happens only as each part is written, so the texts held in Bundle still carry the
 * secrets until then.
 */
#include "support/diagnostics.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "config/config.h"
#include "platform/files/access.h"
#include "platform/files/fs.h"
#include "platform/files/replace.h"
#include "platform/network/http.h"
#include "platform/processes/process.h"
#include "platform/system/resource.h"
#include "platform/trust/signature.h"
#include "runtime/event_log_sink.h"
#include "runtime/identity.h"
#include "runtime/layout.h"
#include "support/redact.h"
#include "support/status.h"
#include "tools/zip_writer.h"
#include "winservice/handler.h"

namespace stelvik {
namespace {

using Clock = std::chrono::system_clock;

// The time limit handed to every sc.exe and reg.exe run made by ToolOutput.
constexpr std::chrono::seconds kToolTimeLimit{30};

// One entry of the archive: `name` is its path inside the ZIP, and `time` becomes the entry's
// modification time.
struct Part {
  std::string name;
  std::string text;
  Clock::time_point time;
};

// What the bundle gathers, and what could not be gathered.
struct Bundle {
  // Kept in the order added, which is the order they are written to the archive.
  std::vector<Part> parts;
  // One "what: error" line per problem, each ending in CR LF; it becomes collect.txt, or the
  // sentence saying everything was collected when it is empty.
  std::string problems;

  // A zero time stands for "now". Logs pass their own modification time so that their archive
  // entries keep it.
  void Add(std::string name, std::string text, Clock::time_point time = {}) {
    parts.push_back({std::move(name), std::move(text),
                     time == Clock::time_point{} ? Clock::now() : time});
  }
  void Problem(std::string_view what, const Error& e) {
    problems += Format("%s: %v\r\n", what, e);
  }
};

// ZIP entries hold wall-clock fields with no zone, so the time is turned into local time first.
ZipTime ToZipTime(Clock::time_point t) {
  const ZonedTime z = platform::ToLocalTime(t);
  return {z.year, z.month, z.day, z.hour, z.minute, z.second};
}

std::string LocalTimeText(Clock::time_point t) {
  return FormatZonedTime(platform::ToLocalTime(t));
}

// A system tool's output, with its exit code when it failed.
std::string ToolOutput(std::string_view tool,
                       std::vector<std::string> args,
                       Bundle& bundle) {
  platform::ProcessOptions options(platform::SystemTool(tool), std::move(args));
  options.output = platform::ChildOutput::kCombined;
  options.time_limit = kToolTimeLimit;
  // Standard output and standard error come back as one text, in the order the tool wrote them.
  Result<platform::ProcessResult> run = platform::RunProcess(options);
  // A tool that cannot be run is recorded for collect.txt and its error also becomes the part's
  // text, so the part never comes out empty.
  if (!run) {
    bundle.Problem(tool, run.error());
    return Format("%v\r\n", run.error());
  }
  // A nonzero exit keeps whatever the tool printed and only appends the exit status. It is not
  // recorded as a problem.
  if (run->exit_code != 0)
    run->output += Format("\r\n(%s: %v)\r\n", tool,
                          platform::ExitStatusError(run->exit_code));
  return std::move(run->output);
}

std::string ProxyText(Bundle& bundle) {
  Result<std::optional<platform::MachineProxy>> proxy =
      platform::ReadMachineProxy();
  // There are three outcomes: the setting could not be read (recorded as a problem), no proxy
  // (direct), or a proxy with its bypass list.
  if (!proxy) {
    bundle.Problem("machine proxy setting", proxy.error());
    return Format("cannot read the machine's proxy setting: %v\r\n",
                  proxy.error());
  }
  if (!*proxy)
    return "direct (no proxy)\r\n";
  return Format("proxy: %s\r\nbypass: %s\r\n", (*proxy)->proxy,
                (*proxy)->bypass);
}

std::string SignatureText(const std::string& path) {
  Result<platform::FileSignature> sig = platform::VerifyFileSignature(path);
  if (!sig)
    return Format("cannot be checked: %v", sig.error());
  // Only kInvalid falls through to the code below; the other states return from inside the switch.
  switch (sig->state) {
    case platform::SignatureState::kUnsigned:
      return "unsigned";
    case platform::SignatureState::kValid:
      return Format("valid, signed by %s", sig->publisher);
    case platform::SignatureState::kInvalid:
      break;
  }
  // An invalid signature may come without a publisher name. In that case the signer's subject is
  // read from the file; when that read fails or finds nothing, the text says "an unnamed signer".
  std::string signer = sig->publisher;
  if (signer.empty()) {
    if (auto subject = platform::ReadSignerSubject(path); subject && *subject)
      signer = **subject;
  }
  return Format("invalid (%s), signed by %s", sig->problem,
                signer.empty() ? "an unnamed signer" : signer);
}

// Takes no Bundle, so a version or signature that cannot be read is reported only inside
// executables.txt, never in collect.txt.
std::string ExecutablesText(const std::string& installDir) {
  std::string text;
  for (std::string_view name : {kBinaryName, kDaemonName}) {
    const std::string path = JoinPath(installDir, name);
    text += Format("%s\r\n", path);
    if (!platform::PathExists(path)) {
      text += "  not present\r\n";
      continue;
    }
    Result<std::string> version = platform::FileVersion(path);
    text +=
        Format("  version: %s\r\n",
               version ? *version : Format("unknown (%v)", version.error()));
    text += Format("  signature: %s\r\n", SignatureText(path));
  }
  return text;
}

// One line per entry, separated by tabs: time, size, kind and the path
// under the folder. A
// link is listed as a link and never followed.
void ListTree(const std::string& folder,
              const std::string& relative,
              std::string& out,
              size_t& count,
              Bundle& bundle) {
  Result<std::vector<platform::DirEntry>> entries = platform::ListDir(folder);
  // A folder that cannot be listed is recorded and its subtree left out; the listing of its
  // siblings and parents goes on.
  if (!entries) {
    bundle.Problem(Format("list %s", folder), entries.error());
    return;
  }
  // Sorting by name makes the listing the same from run to run, whatever order ListDir returns.
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const platform::DirEntry& e : *entries) {
    // `count` is shared by reference through the whole recursion. With a limit of 10000, the
    // notice is written once, when count reaches 10000, and count becomes 10001. From then on
    // every loop, in this call and in every caller up the tree, returns at once.
    if (count == kBundleListingEntries) {
      out += Format("... stopped after %d entries\r\n",
                    static_cast<int64_t>(kBundleListingEntries));
      ++count;
    }
    if (count > kBundleListingEntries)
      return;
    ++count;
    const std::string path =
        relative.empty() ? e.name : relative + "\\" + e.name;
    const char* kind = e.is_link ? "link" : e.is_folder ? "folder" : "file";
    out += Format("%s\t%d\t%s\t%s\r\n", LocalTimeText(e.modified),
                  static_cast<int64_t>(e.size), kind, path);
    // Recursing only into real folders keeps a link from leading the listing out of the install
    // folder or round in a loop.
    if (e.is_folder && !e.is_link)
      ListTree(JoinPath(folder, e.name), path, out, count, bundle);
  }
}

// The end of an open file, at most `limit` bytes of it; a cut file starts
// at its first whole line.
Result<std::string> ReadTail(platform::File& file, uint64_t limit) {
  // Example: a 100-byte file with a limit of 30 reads bytes 70 to 99. Since 30 < 100, everything
  // up to and including the first newline is dropped. If the piece holds no newline at all, the
  // result is empty.
  ASSIGN_OR_RETURN(const uint64_t size, file.Size());
  const uint64_t take = std::min(size, limit);
  std::string text(static_cast<size_t>(take), '\0');
  ASSIGN_OR_RETURN(
      const size_t n,
      file.ReadAt(
          size - take,
          std::span(reinterpret_cast<uint8_t*>(text.data()), text.size())));
  // ReadAt may return fewer bytes than asked for, so the text is cut to what was actually read.
  text.resize(n);
  if (take < size) {
    const size_t line = text.find('\n');
    text.erase(0, line == std::string::npos ? text.size() : line + 1);
  }
  return text;
}

// The log folder's files, newest first, within kBundleLogBytes. Links are
// skipped, the folder's own included.
void AddLogs(const std::string& installDir, Bundle& bundle) {
  // A missing install folder is not a problem: there are simply no logs to add.
  if (!platform::PathExists(installDir))
    return;
  Result<std::vector<platform::DirEntry>> top = platform::ListDir(installDir);
  if (!top) {
    bundle.Problem(Format("list %s", installDir), top.error());
    return;
  }
  // "log" is looked up in the parent's listing rather than opened by path, so that its entry can
  // tell whether it is a link.
  const auto log = std::find_if(top->begin(), top->end(),
                                [](const auto& e) { return e.name == "log"; });
  if (log == top->end())
    return;
  const std::string logDir = JoinPath(installDir, "log");
  if (log->is_link || !log->is_folder) {
    bundle.Problem(logDir, Error("not a folder but a link or a file: skipped"));
    return;
  }
  Result<std::vector<platform::DirEntry>> files = platform::ListDir(logDir);
  if (!files) {
    bundle.Problem(Format("list %s", logDir), files.error());
    return;
  }
  // Only the plain files directly in the log folder are taken; subfolders are not searched.
  std::erase_if(*files, [](const auto& e) { return e.is_folder || e.is_link; });
  // Newest first, with ties ordered by name so the choice of files is stable.
  std::sort(files->begin(), files->end(), [](const auto& a, const auto& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.name < b.name;
  });
  uint64_t left = kBundleLogBytes;
  for (const platform::DirEntry& e : *files) {
    if (left == 0)
      break;
    const std::string path = JoinPath(logDir, e.name);
    Result<platform::File> file = platform::File::OpenForReadingNoLink(path);
    // A file that cannot be opened or read is recorded and skipped, and older files still get the
    // remaining budget.
    if (!file) {
      bundle.Problem(path, file.error());
      continue;
    }
    Result<std::string> text = ReadTail(*file, left);
    if (!text) {
      bundle.Problem(path, text.error());
      continue;
    }
    // `left` shrinks by the bytes kept. After a cut these are fewer than were read. Example: with
    // 5 MiB left and an 8 MiB file, its last 5 MiB are read; if a 100-byte partial line is
    // dropped, 100 bytes stay for the next-newest file's tail.
    left -= std::min<uint64_t>(left, text->size());
    bundle.Add("log/" + e.name, std::move(*text), e.modified);
  }
}

// Hands each secret this machine holds to the Redactor. A sealing key or configuration that cannot
// be read is recorded, a machine GUID that cannot be read is skipped silently, and a missing
// agent.json is not a problem.
Redactor SecretsOfThisMachine(const std::string& installDir, Bundle& bundle) {
  Redactor redactor;
  if (Result<std::vector<uint8_t>> key = GetSystemKey(); key) {
    redactor.AddSecret(std::string_view(
        reinterpret_cast<const char*>(key->data()), key->size()));
  } else {
    bundle.Problem("sealing key", key.error());
  }
  if (Result<std::string> guid = ReadMachineGuid(); guid)
    redactor.AddSecret(*guid);
  const std::string configFile = JoinPath(installDir, "agent.json");
  if (platform::PathExists(configFile)) {
    if (Result<Config> config = ReadConfigFile(configFile); config) {
      redactor.AddSecret(config->accessKey);
    } else {
      bundle.Problem("access key", config.error());
    }
  }
  return redactor;
}

}  // namespace

Status WriteDiagnostics(std::string_view zipPath) {
  // Checked before anything is read, so a caller without rights gets only the error and no
  // archive.
  if (auto admin = platform::CheckAdministrator(); !admin) {
    return Fail(Errorf("administrator rights needed: %w", admin.error()));
  }
  const std::string installDir = InstallDir();
  Bundle bundle;
  // Built before any part is collected, so that problems reading the secrets land in collect.txt.
  const Redactor redactor = SecretsOfThisMachine(installDir, bundle);

  // When the status cannot be produced, the problem is recorded and the archive has no
  // status.json.
  if (Result<std::string> status = StatusJson(); status) {
    bundle.Add("status.json", std::move(*status));
  } else {
    bundle.Problem("status", status.error());
  }
  bundle.Add("service/sc-qc.txt",
             ToolOutput("sc.exe", {"qc", std::string(kServiceName)}, bundle));
  bundle.Add(
      "service/sc-qfailure.txt",
      ToolOutput("sc.exe", {"qfailure", std::string(kServiceName)}, bundle));
  // The same from the registry, FailureActions included: where sc has no
  // qc or qfailure (Wine 8), and a check of what sc reads.
  bundle.Add(
      "service/registry.txt",
      ToolOutput("reg.exe",
                 {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" +
                               std::string(kServiceName)},
                 bundle));
  bundle.Add("service/event-source.txt",
             ToolOutput("reg.exe",
                        {"query",
                         "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\"
                         "Application\\" +
                             std::string(kEventSource)},
                        bundle));
  bundle.Add("proxy.txt", ProxyText(bundle));
  bundle.Add("executables.txt", ExecutablesText(installDir));
  std::string listing = Format("%s\r\n", installDir);
  size_t count = 0;
  // The listing's first line is the folder itself; entries follow with paths relative to it.
  if (platform::PathExists(installDir))
    ListTree(installDir, "", listing, count, bundle);
  else
    listing += "not present\r\n";
  bundle.Add("listing.txt", std::move(listing));
  AddLogs(installDir, bundle);
  // Added after every collector, so it sees all of their problems; it is redacted like every other
  // part.
  bundle.Add("collect.txt", bundle.problems.empty()
                                ? std::string("Everything was collected.\r\n")
                                : bundle.problems);

  // Its own private list whatever stands at the path: a file that another
  // account made there, open to it, must not hand it the bundle.
  ASSIGN_OR_RETURN(platform::ReplacementFile out,
                   platform::ReplacementFile::Create(
                       zipPath, platform::NewFileAccess::kPrivate,
                       platform::ReplacedAccess::kOwn),
                   Format("create %s", zipPath));
  // Each chunk the ZipWriter produces goes straight into the replacement file; a failed write
  // comes back through zip.Add or zip.Finish.
  ZipWriter zip([&out](std::string_view bytes) { return out.Write(bytes); });
  // Each part is redacted here, just before it is written, in the order it was added.
  for (const Part& part : bundle.parts) {
    RETURN_IF_ERROR(
        zip.Add(part.name, redactor.Redact(part.text), ToZipTime(part.time)),
        Format("write %s", zipPath));
  }
  RETURN_IF_ERROR(zip.Finish(), Format("write %s", zipPath));
  // Commit is the last step and is reached only when every part and the ZIP's end were written;
  // any earlier return leaves the replacement file uncommitted.
  return out.Commit(/*flush=*/true);
}

}  // namespace stelvik
