#include "runtime/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/path.h"
#include "platform/files/fs.h"
#include "platform/processes/process.h"
#include "runtime/layout.h"

namespace stelvik {
namespace {

constexpr int kKeptLogs = 5;

// A service runs for months: log.txt also moves down once it reaches this
// size, so the six files never hold more than about 60 MiB.
constexpr uint64_t kRotateBytes = 10 * 1024 * 1024;

std::atomic<int64_t> g_level{kInfo};

// The file sink: its lock serialises writes, size rotations and the final
// close.
struct FileSink {
  std::mutex mu;
  platform::AppendFile file;
  std::string dir;
  uint64_t size = 0;      // of log.txt, as far as this process knows
  uint64_t rotateAt = 0;  // size at which log.txt moves down
  uint64_t limit = kRotateBytes;
};
FileSink& Sink() {
  static FileSink* sink = new FileSink;  // never destroyed: tasks may log late
  return *sink;
}
std::mutex& StderrMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::string Stamp() {
  const platform::LocalTime t = platform::Now();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.year,
                t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

void EndLine(std::string& line) {
  if (line.empty() || line.back() != '\n')
    line += '\n';
}

void WriteStderrLine(std::string_view text) {
  std::string line = Stamp();
  line += text;
  EndLine(line);
  std::lock_guard lock(StderrMutex());
  platform::WriteStderr(line);
}

std::string LogName(int i) {
  return i == 0 ? std::string("log.txt") : Format("log.%d.txt", i);
}

}  // namespace

namespace log_detail {
bool Enabled(int64_t level) {
  return level >= g_level.load(std::memory_order_relaxed);
}
std::string_view Prefix(int64_t level) {
  switch (level) {
    case kDebug:
      return "[DEBUG] ";
    case kInfo:
      return "[INFO] ";
    case kWarn:
      return "[WARN] ";
    case kError:
      return "[ERROR] ";
    default:
      return "[LOG] ";
  }
}
}  // namespace log_detail

namespace {

// log.4 -> log.5 first, so each move lands on a freed name. A file that
// cannot move (held open elsewhere) stays; the next one is still tried.
void RotateLogs(const std::string& dir) {
  for (int i = kKeptLogs; i >= 1; --i) {
    const std::string source = JoinPath(dir, LogName(i - 1));
    const std::string target = JoinPath(dir, LogName(i));
    if (platform::PathExists(source)) {
      (void)platform::RemoveFile(target);
      (void)platform::RenameFile(source, target);
    }
  }
}

// Opens log.txt for appending into the sink (whose lock is held).
Status OpenLogFile(FileSink& sink) {
  const std::string path = JoinPath(sink.dir, "log.txt");
  ASSIGN_OR_RETURN(platform::AppendFile file, platform::AppendFile::Open(path));
  sink.file = std::move(file);
  // A log.txt that could not move keeps its lines; it moves once it has
  // grown by the limit again, not at every line.
  uint64_t size = 0;
  if (auto f = platform::File::OpenForReading(path))
    size = f->Size().value_or(0);
  sink.size = size;
  sink.rotateAt = size + sink.limit;
  return {};
}

// Moves a full log.txt down and starts a new one (sink lock held). When
// the new file cannot be opened, lines go to standard error alone.
void RotateBySize(FileSink& sink) {
  (void)sink.file.Close();
  RotateLogs(sink.dir);
  (void)OpenLogFile(sink);
}

}  // namespace

namespace log_detail {
void SetRotateSize(uint64_t bytes) {
  std::lock_guard lock(Sink().mu);
  Sink().limit = bytes;
  Sink().rotateAt = Sink().size + bytes;
}
}  // namespace log_detail

Status InitLog() {
  ASSIGN_OR_RETURN(std::string dir, LogDir());
  return InitLog(dir, /*rotate=*/true);
}

Status InitLog(std::string_view dir, bool rotate) {
  RETURN_IF_ERROR(platform::CreateDirs(dir));
  if (rotate)
    RotateLogs(std::string(dir));
  {
    std::lock_guard lock(Sink().mu);
    (void)Sink().file.Close();
    Sink().dir = std::string(dir);
    RETURN_IF_ERROR(OpenLogFile(Sink()));
  }
  Log(kInfo, "Log initialized at %s", JoinPath(dir, "log.txt"));
  return {};
}

void SetLogLevel(int64_t level) {
  g_level.store(level);
  Log(kInfo, "Log level updated to %d", level);
}

Status CloseLog() {
  std::lock_guard lock(Sink().mu);
  return Sink().file.Close();
}

void LogLine(int64_t level,
             std::string_view text,
             const std::source_location& where) {
  if (!log_detail::Enabled(level))
    return;
  {
    std::string line = Stamp();
    line += BaseName(where.file_name());
    line += ':';
    line += Format("%d", static_cast<int64_t>(where.line()));
    line += ": ";
    line += text;
    EndLine(line);
    std::lock_guard lock(Sink().mu);
    FileSink& sink = Sink();
    if (sink.file.is_open() && sink.file.Write(line)) {
      sink.size += line.size();
      if (sink.size >= sink.rotateAt)
        RotateBySize(sink);
    }
  }
  WriteStderrLine(text);
}

void StderrLine(std::string_view text) {
  WriteStderrLine(text);
}

void FatalLine(std::string_view text) {
  WriteStderrLine(text);
  platform::ExitNow(1);
}

}  // namespace stelvik
