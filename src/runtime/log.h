// Levelled logging to the log file (with source location) and to standard
// error, plus standard-error-only lines for fatal start-up messages.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace stelvik {

inline constexpr int64_t kDebug = 0;
inline constexpr int64_t kInfo = 1;
inline constexpr int64_t kWarn = 2;
inline constexpr int64_t kError = 3;

// A format text that remembers where it was written, for the file sink.
struct LogFormat {
  template <class S>
  LogFormat(const S& s,
            std::source_location loc = std::source_location::current())
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

// Creates the log folder, rotates log.txt to log.1.txt (and so on up to
// log.5.txt) and opens a new log.txt. On failure returns the error; lines
// then go to standard error alone. The same rotation runs again whenever
// log.txt reaches 10 MiB. The level stays as it is (INFO until set).
Status InitLog();

// The same in `dir`, in place of the agent data folder's log folder, and
// with `rotate` false appending to a log.txt that another process of the
// agent may be writing (the running service's during a package upgrade).
// A file log opened before is closed first.
Status InitLog(std::string_view dir, bool rotate);

// Sets the minimum level written and logs it at INFO.
void SetLogLevel(int64_t level);

// Closes the log file; later lines reach standard error only.
Status CloseLog();

// Writes one already formatted line through both sinks, if `level` passes.
void LogLine(int64_t level,
             std::string_view text,
             const std::source_location& where);

template <class... Args>
void Log(int64_t level, LogFormat format, const Args&... args);

// One line on standard error alone: date, time and the text.
void StderrLine(std::string_view text);

template <class... Args>
void Stderr(std::string_view format, const Args&... args) {
  StderrLine(Format(format, args...));
}

// A standard-error-only line, then the end of the process with code 1.
[[noreturn]] void FatalLine(std::string_view text);

template <class... Args>
[[noreturn]] void Fatal(std::string_view format, const Args&... args) {
  FatalLine(Format(format, args...));
}

namespace log_detail {
bool Enabled(int64_t level);
std::string_view Prefix(int64_t level);
// The size at which log.txt moves down while the process runs (10 MiB);
// tests make it small.
void SetRotateSize(uint64_t bytes);
}  // namespace log_detail

// Whether lines of `level` are written: for callers whose arguments are
// costly to build.
inline bool LogEnabled(int64_t level) {
  return log_detail::Enabled(level);
}

template <class... Args>
void Log(int64_t level, LogFormat format, const Args&... args) {
  if (!log_detail::Enabled(level))
    return;
  // The prefix is part of the format text, as the line layout defines it.
  std::string full(log_detail::Prefix(level));
  full += format.text;
  LogLine(level, Format(full, args...), format.where);
}

}  // namespace stelvik
