#include "platform/processes/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/cmdline.h"
#include "base/format.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"

#include <shellapi.h>

namespace stelvik::platform {

std::vector<std::string> CommandLineArgs() {
  std::vector<std::string> out;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr)
    return out;
  for (int i = 0; i < argc; ++i)
    out.push_back(Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

namespace {
void WriteHandle(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE)
    return;
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) ||
        written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}
}  // namespace

void WriteStdout(std::string_view bytes) {
  WriteHandle(STD_OUTPUT_HANDLE, bytes);
}
void WriteStderr(std::string_view bytes) {
  WriteHandle(STD_ERROR_HANDLE, bytes);
}

void ExitNow(unsigned code) {
  ExitProcess(code);
}

uint32_t CurrentProcessId() {
  return GetCurrentProcessId();
}

LocalTime Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

namespace {

// The agent's environment with `overrides` set, as CreateProcessW takes it
// ("NAME=value" entries, each ended by a NUL, then one more NUL); empty
// without overrides, where the child inherits the agent's block.
std::wstring EnvironmentBlock(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  if (overrides.empty())
    return {};
  auto sameName = [](std::wstring_view entry, std::wstring_view name) {
    // "=C:=C:\\" entries name a drive's folder; a name's own "=" ends it
    // after its first character.
    const size_t eq = entry.find(L'=', 1);
    return eq == name.size() &&
           CompareStringOrdinal(entry.data(), static_cast<int>(eq), name.data(),
                                static_cast<int>(name.size()),
                                TRUE) == CSTR_EQUAL;
  };
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* at = block; *at != L'\0'; at += wcslen(at) + 1)
      entries.emplace_back(at);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : overrides) {
    const std::wstring wname = Wide(name);
    std::erase_if(entries, [&](const std::wstring& entry) {
      return sameName(entry, wname);
    });
    entries.push_back(wname + L"=" + Wide(value));
  }
  std::wstring out;
  for (const std::wstring& entry : entries) {
    out += entry;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// The child's ends of its standard handles exist as inheritable handles only
// while this is held, from the moment they are marked until they are closed
// after CreateProcessW. The handle list below already keeps them out of
// other children; the lock also covers systems that ignore the list.
std::mutex inherit_mu;

// Tries of a start that the system failed as an internal error (see below).
constexpr int kStartAttempts = 5;

// The exit code of a child ended at its time limit, or before it ran.
constexpr UINT kEndedExitCode = 1;

// The job that every RunProcess child joins, and with it whatever the child
// starts. The system closes this process's handles when it ends, however it
// ends, and closing the last handle of a job with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE ends every process in it: so no child
// outlives the agent. Made on first use (the static's initialisation is
// thread-safe) and never closed by the agent, whose end is what closes it.
// Null when the system would not make one.
HANDLE ChildJob() {
  static const HANDLE job = []() -> HANDLE {
    UniqueKernelHandle made(CreateJobObjectW(nullptr, nullptr));
    if (!made)
      return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made.get(), JobObjectExtendedLimitInformation,
                                 &limits, sizeof limits)) {
      return nullptr;
    }
    return made.release();
  }();
  return job;
}

// A wait's length in milliseconds for the system, short of INFINITE.
DWORD WaitMillis(std::chrono::milliseconds d) {
  return static_cast<DWORD>(
      std::clamp<int64_t>(d.count(), 0, int64_t{INFINITE} - 1));
}

Result<UniqueFile> OpenNullDevice(DWORD access) {
  UniqueFile f(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
  if (!f)
    return Fail(LastError("open NUL"));
  return f;
}

bool HasFolder(std::string_view program) {
  return program.find_first_of("\\/:") != std::string_view::npos;
}

using Clock = std::chrono::steady_clock;

// When a run's time limit passes; none without a limit.
using Deadline = std::optional<Clock::time_point>;

// What is left of `deadline` as a wait's length for the system.
DWORD Remaining(const Deadline& deadline) {
  if (!deadline)
    return INFINITE;
  return WaitMillis(
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
}

// Names of this process's output pipes; the process id keeps them apart
// from other processes' and the count from each other.
std::atomic<uint32_t> pipe_count{0};

// A pipe for a child's output: the agent's end reads with overlapped I/O,
// so that one thread reads both of a child's pipes and keeps its time
// limit; the child's end is an ordinary synchronous handle. Anonymous pipes
// cannot be read that way, hence a named one. It takes one client, the
// child's end opened here at once, so nobody else can connect; a name
// already taken (FILE_FLAG_FIRST_PIPE_INSTANCE) is not joined but skipped.
Status MakePipe(UniqueFile& read_end, UniqueFile& write_end) {
  constexpr int kNameAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    const std::wstring name =
        Wide(Format("\\\\.\\pipe\\stelvik-%d-%d", GetCurrentProcessId(),
                    pipe_count.fetch_add(1)));
    UniqueFile r(CreateNamedPipeW(name.c_str(),
                                  PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                      FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE |
                                      PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  1, 0, 0, 0, nullptr));
    if (!r) {
      const DWORD code = GetLastError();
      if ((code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) &&
          attempt < kNameAttempts) {
        continue;
      }
      return Fail(SystemError("create pipe", code));
    }
    UniqueFile w(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                             0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (!w)
      return Fail(LastError("open pipe"));
    read_end = std::move(r);
    write_end = std::move(w);
    return {};
  }
}

// Reads one of a child's output pipes with overlapped I/O into `out`, one
// read in flight at a time. Pinned in place: the system writes to its
// buffer and OVERLAPPED while a read is pending.
class OutputReader {
 public:
  // `pipe` may be empty: the reader is then done from the start.
  OutputReader(UniqueFile pipe, std::string& out)
      : pipe_(std::move(pipe)), out_(out) {}
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() { Close(); }

  // Until every writer has closed the pipe, or Close.
  bool Open() const { return static_cast<bool>(pipe_); }
  bool Pending() const { return pending_; }
  // Set when the pending read has completed.
  HANDLE Event() const { return event_.get(); }

  // Starts a read; what is there already is taken at once, and the reader
  // is then neither pending nor done.
  Status Start() {
    if (!event_) {
      event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event_)
        return Fail(LastError("create event"));
    }
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    if (ReadFile(pipe_.get(), buf_, sizeof buf_, nullptr, &overlapped_))
      return Finish();
    const DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) {
      pending_ = true;
      return {};
    }
    return Took(code);
  }

  // Takes the result of the read that Start began.
  Status Finish() {
    pending_ = false;
    DWORD n = 0;
    if (!GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE))
      return Took(GetLastError());
    // A zero-byte write by the child reads as zero bytes, not as the end.
    out_.append(buf_, n);
    return {};
  }

  // Stops reading: a pending read is cancelled and waited out, then the
  // pipe closes, and a child still writing fails instead of blocking.
  void Close() {
    if (pending_) {
      CancelIoEx(pipe_.get(), &overlapped_);
      DWORD n = 0;
      GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
      pending_ = false;
    }
    pipe_.reset();
  }

 private:
  // The end of reading, by the pipe's end (every writer gone) or an error.
  Status Took(DWORD code) {
    pipe_.reset();
    if (code == ERROR_BROKEN_PIPE)
      return {};
    return Fail(SystemError("read child output", code));
  }

  UniqueFile pipe_;
  UniqueKernelHandle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  std::string& out_;
  // Part of the reader, which lives on the stack: a heap buffer per pipe
  // and run would grow the heap during a burst of runs, and the heap keeps
  // its pages after they are freed.
  char buf_[8 * 1024];
};

// Reads `readers` until every writer of their pipes has closed them, all on
// this thread: whichever pipe has output is read, so a child blocked on
// either full pipe never stays blocked. Sets `timed_out` and returns early
// when `deadline` comes first.
Status ReadOutput(std::span<OutputReader* const> readers,
                  const Deadline& deadline,
                  bool& timed_out) {
  constexpr size_t kMaxReaders = 2;
  for (;;) {
    HANDLE events[kMaxReaders];
    OutputReader* waiting[kMaxReaders];
    DWORD count = 0;
    bool took = false;
    for (OutputReader* r :
         readers.first(std::min(readers.size(), kMaxReaders))) {
      if (r->Open() && !r->Pending()) {
        RETURN_IF_ERROR(r->Start());
        took = took || (r->Open() && !r->Pending());
      }
      if (r->Pending()) {
        events[count] = r->Event();
        waiting[count++] = r;
      }
    }
    // Output taken at once may have more behind it: asked for again before
    // any wait, unless the limit has passed meanwhile.
    const DWORD wait = Remaining(deadline);
    if (took) {
      if (wait == 0) {
        timed_out = true;
        return {};
      }
      continue;
    }
    if (count == 0)
      return {};
    const DWORD w = WaitForMultipleObjects(count, events, FALSE, wait);
    if (w == WAIT_TIMEOUT) {
      timed_out = true;
      return {};
    }
    if (w >= WAIT_OBJECT_0 + count)
      return Fail(LastError("wait for child output"));
    RETURN_IF_ERROR(waiting[w - WAIT_OBJECT_0]->Finish());
  }
}

// A process attribute list that lets a child inherit exactly the handles
// given, whatever else is inheritable at the time.
class InheritList {
 public:
  static Result<std::unique_ptr<InheritList>> Make(
      std::span<const HANDLE> handles) {
    std::unique_ptr<InheritList> list(new InheritList(handles));
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list->buffer_.resize((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    if (!InitializeProcThreadAttributeList(list->get(), 1, 0, &size)) {
      return Fail(LastError("initialize process attributes"));
    }
    list->initialized_ = true;
    // The list points at the handles, which live as long as it does.
    if (!UpdateProcThreadAttribute(
            list->get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
            list->handles_.data(), list->handles_.size() * sizeof(HANDLE),
            nullptr, nullptr)) {
      return Fail(LastError("set inherited handles"));
    }
    return list;
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (initialized_)
      DeleteProcThreadAttributeList(get());
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  explicit InheritList(std::span<const HANDLE> handles)
      : handles_(handles.begin(), handles.end()) {}

  std::vector<HANDLE> handles_;
  std::vector<uint64_t> buffer_;
  bool initialized_ = false;
};

}  // namespace

Error ExitStatusError(uint32_t exit_code) {
  return Error(Format("exit status %d", exit_code));
}

Result<ProcessResult> RunProcess(const ProcessOptions& options) {
  ASSIGN_OR_RETURN(UniqueFile null_in, OpenNullDevice(GENERIC_READ));
  UniqueFile null_out;
  if (options.output == ChildOutput::kDiscard ||
      options.output == ChildOutput::kStdout) {
    ASSIGN_OR_RETURN(null_out, OpenNullDevice(GENERIC_WRITE));
  }
  // Both ends of a pipe start non-inheritable; only the child's end is
  // marked, below.
  UniqueFile pipe_read;
  UniqueFile pipe_write;
  if (options.output != ChildOutput::kDiscard) {
    RETURN_IF_ERROR(MakePipe(pipe_read, pipe_write));
  }
  UniqueFile err_read;
  UniqueFile err_write;
  if (options.output == ChildOutput::kSeparate) {
    RETURN_IF_ERROR(MakePipe(err_read, err_write));
  }
  const HANDLE std_in = null_in.get();
  const HANDLE std_out = pipe_write ? pipe_write.get() : null_out.get();
  const HANDLE std_err =
      options.output == ChildOutput::kCombined   ? pipe_write.get()
      : options.output == ChildOutput::kSeparate ? err_write.get()
                                                 : null_out.get();

  // The list must not name a handle twice.
  HANDLE inherit[3] = {std_in, std_out, std_err};
  DWORD inherit_count = 2;
  if (std_err != std_out)
    inherit[inherit_count++] = std_err;

  ASSIGN_OR_RETURN(const std::unique_ptr<InheritList> inherit_list,
                   InheritList::Make(std::span(inherit, inherit_count)));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_in;
  si.StartupInfo.hStdOutput = std_out;
  si.StartupInfo.hStdError = std_err;
  si.lpAttributeList = inherit_list->get();

  // With a folder the path is used as it is; a bare name is left to the
  // system's search, which reads it from the command line's first token.
  const std::wstring app =
      HasFolder(options.program) ? Wide(options.program) : std::wstring();
  const std::string& shown =
      app.empty() || options.argv0.empty() ? options.program : options.argv0;
  std::wstring cmdline = Wide(
      options.raw_args.empty() ? BuildCommandLine(shown, options.args)
                               : QuoteArgument(shown) + " " + options.raw_args);
  const std::wstring cwd = Wide(options.working_dir);
  const std::wstring environment = EnvironmentBlock(options.environment);

  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(inherit_mu);
    const char* failed = nullptr;
    DWORD code = 0;
    for (DWORD i = 0; i < inherit_count && failed == nullptr; ++i) {
      if (!SetHandleInformation(inherit[i], HANDLE_FLAG_INHERIT,
                                HANDLE_FLAG_INHERIT)) {
        code = GetLastError();
        failed = "mark handle inheritable";
      }
    }
    // Wine, with many processes starting at once, now and then fails a
    // start with ERROR_INTERNAL_ERROR, its report of a child that ended
    // before its start-up finished; such a start is tried again.
    for (int attempt = 1; failed == nullptr; ++attempt) {
      std::wstring line = cmdline;  // CreateProcessW may write into it
      if (CreateProcessW(
              app.empty() ? nullptr : app.c_str(), line.data(), nullptr,
              nullptr, TRUE,
              CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                  CREATE_UNICODE_ENVIRONMENT,
              environment.empty() ? nullptr
                                  : const_cast<wchar_t*>(environment.data()),
              cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi)) {
        break;
      }
      code = GetLastError();
      if (code != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
        failed = "start";
        break;
      }
      Sleep(50u << attempt);
    }
    // The child holds its own copies now; the pipe reports its end only when
    // no writer is left, so ours goes at once.
    null_in.reset();
    null_out.reset();
    pipe_write.reset();
    err_write.reset();
    if (failed != nullptr) {
      return Fail(SystemError(Format("%s %s", failed, options.program), code));
    }
  }
  UniqueKernelHandle process(pi.hProcess);
  UniqueKernelHandle thread(pi.hThread);
  const std::chrono::milliseconds limit = options.time_limit;

  // The child is still suspended: it joins its jobs before it runs an
  // instruction, so nothing it starts escapes them. A failed assignment is
  // no reason to refuse the run (on a system that allows no nested job, an
  // agent started inside another job cannot add one): the child then runs
  // as children always did, only no longer ended with the agent.
  if (const HANDLE job = ChildJob(); job != nullptr)
    (void)AssignProcessToJobObject(job, process.get());
  // A run with a time limit has a job of its own, nested in the one above,
  // so that the limit ends what the child started too (which may hold the
  // output pipe open). Without it the limit ends the child alone.
  UniqueKernelHandle run_job;
  if (limit.count() > 0) {
    run_job.reset(CreateJobObjectW(nullptr, nullptr));
    if (run_job && !AssignProcessToJobObject(run_job.get(), process.get()))
      run_job.reset();
  }
  auto end_child = [&] {
    if (!run_job || !TerminateJobObject(run_job.get(), kEndedExitCode))
      TerminateProcess(process.get(), kEndedExitCode);
  };

  // Counted from before the child runs an instruction.
  const Deadline deadline =
      limit.count() > 0 ? Deadline(Clock::now() + limit) : std::nullopt;
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const Error e = LastError(Format("resume %s", options.program));
    end_child();
    WaitForSingleObject(process.get(), INFINITE);
    return Fail(e);
  }
  thread.reset();

  // The output is read to its end first (a child blocked on a full pipe
  // never ends), then the child's end is waited for; no other thread takes
  // part, and the limit is kept by the waits' lengths.
  ProcessResult result;
  bool timed_out = false;
  Status read;
  {
    OutputReader out_reader(std::move(pipe_read), result.output);
    OutputReader err_reader(std::move(err_read), result.error_output);
    OutputReader* readers[] = {&out_reader, &err_reader};
    read = ReadOutput(readers, deadline, timed_out);
  }
  if (!timed_out) {
    const DWORD w = WaitForSingleObject(process.get(), Remaining(deadline));
    if (w == WAIT_TIMEOUT)
      timed_out = true;
    else if (w != WAIT_OBJECT_0 && read)
      read = Fail(LastError("wait for child"));
  }
  if (timed_out) {
    end_child();
    WaitForSingleObject(process.get(), INFINITE);
    return Fail(Error(Format("%s did not end within %s", options.program,
                             FormatDuration(limit)),
                      ErrorKind::kTimeout));
  }
  if (!read) {
    // The pipes are closed: a child still writing fails, and is waited out.
    WaitForSingleObject(process.get(), INFINITE);
    return Fail(read.error());
  }
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.get(), &exit_code))
    return Fail(LastError("read child exit code"));
  result.exit_code = exit_code;
  return result;
}

struct DetachedProcess::Handle {
  UniqueKernelHandle process;
};

DetachedProcess::DetachedProcess(std::unique_ptr<Handle> handle, uint32_t id)
    : handle_(std::move(handle)), id_(id) {}
DetachedProcess::DetachedProcess(DetachedProcess&& o) noexcept = default;
DetachedProcess& DetachedProcess::operator=(DetachedProcess&& o) noexcept =
    default;
DetachedProcess::~DetachedProcess() = default;

std::optional<uint32_t> DetachedProcess::WaitFor(
    std::chrono::milliseconds limit) {
  if (!handle_ || WaitForSingleObject(handle_->process.get(),
                                      WaitMillis(limit)) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(handle_->process.get(), &code))
    return std::nullopt;
  return code;
}

Result<DetachedProcess> StartDetached(const std::string& program) {
  ASSIGN_OR_RETURN(UniqueFile null_in, OpenNullDevice(GENERIC_READ));
  ASSIGN_OR_RETURN(UniqueFile null_out, OpenNullDevice(GENERIC_WRITE));
  // Inheritable copies of this process's standard output and error; a
  // service has none, and its child then writes to the null device.
  auto inheritable = [&](DWORD which) -> Result<UniqueFile> {
    HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE)
      own = null_out.get();
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &dup, 0,
                         TRUE, DUPLICATE_SAME_ACCESS)) {
      return Fail(LastError("duplicate standard handle"));
    }
    return UniqueFile(dup);
  };
  ASSIGN_OR_RETURN(UniqueFile std_out, inheritable(STD_OUTPUT_HANDLE));
  ASSIGN_OR_RETURN(UniqueFile std_err, inheritable(STD_ERROR_HANDLE));

  // Only these three reach the child, whatever else is inheritable now.
  HANDLE inherit[3] = {null_in.get(), std_out.get(), std_err.get()};
  ASSIGN_OR_RETURN(const std::unique_ptr<InheritList> inherit_list,
                   InheritList::Make(inherit));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = std_out.get();
  si.StartupInfo.hStdError = std_err.get();
  si.lpAttributeList = inherit_list->get();

  const std::wstring app = Wide(program);
  std::wstring line = Wide(BuildCommandLine(program, {}));
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(inherit_mu);
    if (!SetHandleInformation(null_in.get(), HANDLE_FLAG_INHERIT,
                              HANDLE_FLAG_INHERIT)) {
      return Fail(LastError("mark handle inheritable"));
    }
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
                            EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &si.StartupInfo, &pi)) {
      return Fail(LastError(Format("start %s", program)));
    }
    null_in.reset();
    std_out.reset();
    std_err.reset();
  }
  // Not put in ChildJob: the updater must outlive the service that starts
  // it. Nor does it join a job by inheritance, since this process is in
  // none of the agent's.
  UniqueKernelHandle(pi.hThread).reset();
  auto handle = std::make_unique<DetachedProcess::Handle>();
  handle->process.reset(pi.hProcess);
  return DetachedProcess(std::move(handle), pi.dwProcessId);
}

Result<std::string> RunProcessChecked(const ProcessOptions& options,
                                      std::string* error_output) {
  ASSIGN_OR_RETURN(ProcessResult r, RunProcess(options));
  if (r.exit_code != 0)
    return Fail(ExitStatusError(r.exit_code));
  if (error_output != nullptr)
    *error_output = std::move(r.error_output);
  return std::move(r.output);
}

}  // namespace stelvik::platform
