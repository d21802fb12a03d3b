// The running process (its arguments, its standard streams, its end) and
// the child processes it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace stelvik::platform {

// The command line as the process was started, split by the system's rules;
// the first element is the program path as given.
std::vector<std::string> CommandLineArgs();

// Raw bytes to standard output or standard error, no line-end translation.
void WriteStdout(std::string_view bytes);
void WriteStderr(std::string_view bytes);

// Ends the process at once with `code`; no clean-up runs.
[[noreturn]] void ExitNow(unsigned code);

// The identifier of this process.
uint32_t CurrentProcessId();

struct LocalTime {
  int year, month, day, hour, minute, second;
};
LocalTime Now();

// Where a child's standard output and standard error go.
enum class ChildOutput {
  kDiscard,   // both to the null device
  kCombined,  // both into one buffer, in the order the child writes them
  kStdout,    // standard output into the buffer, standard error discarded
  kSeparate,  // standard output and standard error into buffers of their own
};

struct ProcessOptions {
  ProcessOptions() = default;
  explicit ProcessOptions(std::string program,
                          std::vector<std::string> args = {})
      : program(std::move(program)), args(std::move(args)) {}

  // A path, or a bare name ("cmd.exe", "sc") that the system looks up the
  // way CreateProcess does (".exe" added when there is no extension).
  std::string program;
  // The first word of the child's command line, its own name as it sees
  // it; empty means `program`. Lets a tool run by its full path see the
  // same command line as when it was found by name.
  std::string argv0;
  // Each entry reaches the child as one argument (BuildCommandLine).
  std::vector<std::string> args;
  // When set, written after the program name as it is, in place of `args`:
  // for programs such as cmd.exe that read their command line by rules of
  // their own, where the standard quoting would change what they see.
  std::string raw_args;
  // The child's working folder; empty inherits the agent's.
  std::string working_dir;
  // Variables ("NAME", "value") set for the child over the agent's own
  // environment, which it otherwise inherits as it is.
  std::vector<std::pair<std::string, std::string>> environment;
  ChildOutput output = ChildOutput::kDiscard;
  // How long the child may run; zero means no limit. Past it the child and
  // what it started are ended and the run fails with ErrorKind::kTimeout.
  std::chrono::milliseconds time_limit{0};
};

struct ProcessResult {
  uint32_t exit_code = 0;
  std::string output;        // empty unless collected
  std::string error_output;  // standard error, with ChildOutput::kSeparate
};

// Runs a program to its end: standard input is the null device, the
// environment is the agent's, and the child inherits no handle but its
// standard ones (safe from several threads at once). The child, and what it
// starts, belong to a job of this process that ends them when this process
// ends, however it ends. Returns the exit code whatever it is, with the
// collected output. Fails when the program cannot be started (the system's
// error and code; ErrorKind::kNotFound for a missing program), when its
// output cannot be read or its end cannot be waited for, and when it runs
// past `time_limit`: the child is then ended, the output so far dropped,
// and the error, of ErrorKind::kTimeout, says "<program> did not end within
// <limit>".
Result<ProcessResult> RunProcess(const ProcessOptions& options);

// RunProcess with the agent's rule for children: a non-zero exit code
// fails with ExitStatusError and the output is dropped; exit code 0
// returns the collected output (and, with ChildOutput::kSeparate,
// standard error in `error_output` when given).
Result<std::string> RunProcessChecked(const ProcessOptions& options,
                                      std::string* error_output = nullptr);

// A process started by StartDetached; the agent does not wait for it unless
// asked. Owns the process's handle; move-only.
class DetachedProcess {
 public:
  DetachedProcess(DetachedProcess&& o) noexcept;
  DetachedProcess& operator=(DetachedProcess&& o) noexcept;
  ~DetachedProcess();

  // Waits up to `limit` for the process to end: its exit code when it has
  // ended, nothing while it runs (or when its end cannot be learnt).
  std::optional<uint32_t> WaitFor(std::chrono::milliseconds limit);
  // The system's process id.
  uint32_t Id() const { return id_; }

 private:
  friend Result<DetachedProcess> StartDetached(const std::string& program);
  // The process's UniqueHandle, kept out of this header, which must not
  // bring in the system's.
  struct Handle;
  DetachedProcess(std::unique_ptr<Handle> handle, uint32_t id);

  std::unique_ptr<Handle> handle_;
  uint32_t id_ = 0;
};

// Starts the program at the full path `program` with no arguments, detached
// (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP: no console, not in this
// process's group), and does not wait for it. Unlike RunProcess's children
// it is not tied to this process's life: it outlives the agent. Its
// standard output and error are this process's (the null device where this
// process has none), its standard input the null device; environment and
// working folder are inherited. Fails when it cannot be started.
Result<DetachedProcess> StartDetached(const std::string& program);

// "exit status N", N the exit code in decimal.
Error ExitStatusError(uint32_t exit_code);

}  // namespace stelvik::platform
