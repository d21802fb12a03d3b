/*
 * Carries out the platform file and process-environment calls on Win32. UTF-8 paths are widened
 * with Wide before each wide-character call and results are narrowed back, and a failed call
 * becomes an Error, where SystemError turns the two not-found codes into ErrorKind::kNotFound.
 * Queries that fill a caller's buffer go through GrowingBuffer, which doubles the buffer until the
 * answer fits. AppendFile, File and FolderHold keep a raw HANDLE as void* and give it up on Close,
 * on move assignment or in the destructor. The calls that must not follow links (RemoveTree,
 * RenameEntry, SameFile, OpenForReadingNoLink) open the entry itself with
 * FILE_FLAG_OPEN_REPARSE_POINT. Most of them then use CheckLanded to confirm that the handle's NT
 * path is the parent's path plus the expected name; RemoveTree does this through WindowsTreeFiles,
 * the handle layer it gives to RemoveTreeWith.
 */
#include "platform/files/fs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"
#include "platform/files/access_windows.h"
#include "platform/files/fs_windows.h"
#include "platform/files/remove_tree.h"
#include "platform/trust/crypto.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace stelvik::platform {

// Builds an Error from a Win32 code. The text comes from the system message table, or from
// `module`'s table when one is given. Trailing newlines, carriage returns and spaces are trimmed,
// and a message that comes out empty is replaced by "error N"; for example, a code 1234 with no
// text gives "error 1234". A non-empty `what` is put in front with ": ".
Error SystemError(std::string_view what, DWORD code, HMODULE module) {
  wchar_t* text = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
      (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the text itself and stores its address
  // through the pointer, hence &text cast to wchar_t*. The text is freed with LocalFree below
  // whether or not formatting produced anything.
  DWORD n = FormatMessageW(flags, module, code, 0,
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) {
    message = Narrow(std::wstring_view(text, n));
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' ||
            message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (text != nullptr)
    LocalFree(text);
  if (message.empty())
    message = Format("error %d", static_cast<uint64_t>(code));
  // Only file-not-found and path-not-found get a kind; every other code stays kNone, and callers
  // check it by OsCode instead.
  ErrorKind kind = ErrorKind::kNone;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    kind = ErrorKind::kNotFound;
  }
  return Error::Os(what.empty() ? message : std::string(what) + ": " + message,
                   code, kind);
}

// Loops because WriteFile may write fewer bytes than asked, and because a single call takes at
// most DWORD's maximum. For example, 5 GiB goes out as one chunk of 4294967295 bytes and then the
// remaining 1073741825, with remove_prefix advancing by whatever was actually written.
Status WriteAll(HANDLE file, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(
        std::min<size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
      return Fail(LastError(Format("write %s", path)));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

namespace {

// Win32 calls that take a path and return a growing buffer.
template <class F>
Result<std::wstring> GrowingBuffer(std::string_view what, F call) {
  // Starts at MAX_PATH wide characters. The wrapped call returns the characters written (without
  // the terminator) when the buffer is big enough, or the size it needs when it is not. So n below
  // the buffer size means the answer is complete; otherwise the buffer doubles, 260, 520, 1040 and
  // so on, and the call runs again. A return of 0 is a failure.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = call(buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0)
      return Fail(LastError(what));
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<std::string> ExecutablePath() {
  // GetModuleFileNameW truncates silently; a result that fills the buffer
  // is retried with a larger one.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // Clears any stale error so the failure report below reflects this call. A result equal to the
    // buffer size means the path was cut short, which sends the loop round with a doubled buffer.
    SetLastError(0);
    const DWORD n =
        GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0)
      return Fail(LastError("cannot find executable path"));
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> WorkingDir() {
  // GetCurrentDirectoryW takes the size before the buffer, so the lambda swaps the arguments into
  // the order GrowingBuffer passes them.
  ASSIGN_OR_RETURN(std::wstring w,
                   GrowingBuffer("getwd", [](wchar_t* b, DWORD n) {
                     return GetCurrentDirectoryW(n, b);
                   }));
  return Narrow(w);
}

Status SetWorkingDir(std::string_view path) {
  if (!SetCurrentDirectoryW(Wide(path).c_str())) {
    return Fail(LastError(Format("chdir %s", path)));
  }
  return {};
}

namespace {

// A folder as the agent joins paths: without a trailing separator (but a
// drive's root keeps its own).
std::string FolderWithoutSeparator(std::wstring dir) {
  // Stops at three characters so that a drive root such as "C:\" keeps its separator, while
  // "C:\Temp\\" becomes "C:\Temp".
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/'))
    dir.pop_back();
  return Narrow(dir);
}

}  // namespace

std::string TempDir() {
  auto w = GrowingBuffer(
      "temp", [](wchar_t* b, DWORD n) { return GetTempPathW(n, b); });
  // When GetTempPathW fails, a fixed folder is returned instead, so callers always get a non-empty
  // path.
  return w ? FolderWithoutSeparator(*w) : "C:\\Windows\\Temp";
}

std::string SystemDir() {
  auto w = GrowingBuffer("system folder", [](wchar_t* b, DWORD n) {
    return GetSystemDirectoryW(b, n);
  });
  // Same fallback scheme as TempDir. SystemTool relies on this result having no trailing separator
  // when it adds "\" and the tool name.
  return w ? FolderWithoutSeparator(*w) : "C:\\Windows\\system32";
}

std::string SystemTool(std::string_view tool) {
  return SystemDir() + "\\" + std::string(tool);
}

// Two calls are made. The first, with no buffer, returns the size needed including the terminator;
// the second fills the buffer and returns the length without it, which the resize trims to. A 0
// from the first call with ERROR_ENVVAR_NOT_FOUND means the variable is unset. A 0 for any other
// reason gives an empty string rather than nothing, and the SetLastError(0) keeps a stale code
// from being read as "not found".
std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring wname = Wide(name);
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
      return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return Narrow(buf);
}

std::string ProgramFilesDir() {
  wchar_t* known = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_ProgramFiles, KF_FLAG_DEFAULT, nullptr,
                           &known) == S_OK &&
      known != nullptr) {
    // The known-folder string is copied into a std::wstring for trimming before the memory it
    // lives in is freed on the next line.
    std::string dir = FolderWithoutSeparator(known);
    CoTaskMemFree(known);
    return dir;
  }
  // Freed on failure too: the lookup may hand out memory either way.
  CoTaskMemFree(known);
  // An unset ProgramFiles variable becomes the empty string, which callers must treat as "no
  // folder".
  return GetEnv("ProgramFiles").value_or("");
}

// GetFullPathNameW works on the string alone: a relative path is joined to the current working
// folder, and a drive-relative one such as "D:x" to that drive's working folder. Whether the entry
// exists is never checked.
Result<std::string> FullPath(std::string_view path) {
  const std::wstring w = Wide(path);
  ASSIGN_OR_RETURN(std::wstring full,
                   GrowingBuffer("full path", [&w](wchar_t* b, DWORD n) {
                     return GetFullPathNameW(w.c_str(), n, b, nullptr);
                   }));
  return Narrow(full);
}

Result<std::vector<std::string>> ListFolder(std::string_view folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  // The "\*" pattern lists everything in the folder; the find data for the first entry arrives
  // with this call, which is why the loop below is do/while.
  UniqueFind find(FindFirstFileW((Wide(folder) + L"\\*").c_str(), &data));
  if (!find)
    return Fail(LastError(Format("read folder %s", folder)));
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..")
      names.push_back(Narrow(name));
  } while (FindNextFileW(find.get(), &data));
  return names;
}

namespace {

// Enters only real folders, meaning directory entries without the reparse-point bit, so a link or
// junction is reported as one entry and never walked into. Each entry is appended after its
// children, so a folder A holding file f and folder B with file g gives A\f, A\B\g, A\B, A
// (siblings in the system's order). A folder that cannot be listed is still reported, without its
// contents.
void AppendTree(const std::wstring& path,
                DWORD attrs,
                std::vector<std::string>& out) {
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW data;
    UniqueFind find(FindFirstFileW((path + L"\\*").c_str(), &data));
    if (find) {
      do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") {
          AppendTree(path + L"\\" + data.cFileName, data.dwFileAttributes, out);
        }
      } while (FindNextFileW(find.get(), &data));
    }
  }
  out.push_back(Narrow(path));
}

}  // namespace

std::vector<std::string> TreeEntries(std::string_view folder) {
  std::vector<std::string> out;
  const std::wstring w = Wide(folder);
  // GetFileAttributesW reports the top entry's own attributes, so when `folder` itself is a link
  // it is listed alone. A missing or unreadable path leaves the result empty.
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES)
    AppendTree(w, attrs, out);
  return out;
}

Status RemoveAtRestart(std::string_view path) {
  // A null target with MOVEFILE_DELAY_UNTIL_REBOOT records a pending deletion instead of a move;
  // nothing is removed now.
  if (!MoveFileExW(Wide(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
    return Fail(LastError(Format("remove %s at restart", path)));
  return {};
}

bool PathExists(std::string_view path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status StatPath(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    return Fail(LastError(Format("stat %s", path)));
  }
  return {};
}

// First tries to create the folder itself and climbs to the parent only on ERROR_PATH_NOT_FOUND.
// An existing folder counts as success, while an existing file at the path fails with
// ERROR_ALREADY_EXISTS.
Status CreateDirs(std::string_view path) {
  const std::wstring w = Wide(path);
  if (CreateDirectoryW(w.c_str(), nullptr))
    return {};
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return {};
    return Fail(SystemError(Format("mkdir %s", path), ERROR_ALREADY_EXISTS));
  }
  if (code != ERROR_PATH_NOT_FOUND)
    return Fail(SystemError(Format("mkdir %s", path), code));
  // A missing parent: create it first, then this one.
  size_t cut = path.find_last_of("\\/");
  while (cut != std::string_view::npos && cut > 0 &&
         (path[cut - 1] == '\\' || path[cut - 1] == '/')) {
    --cut;
  }
  if (cut == std::string_view::npos || cut == 0) {
    return Fail(SystemError(Format("mkdir %s", path), code));
  }
  RETURN_IF_ERROR(CreateDirs(path.substr(0, cut)));
  // ERROR_ALREADY_EXISTS is accepted on this second attempt, so a folder that appeared between the
  // two attempts counts as created.
  if (CreateDirectoryW(w.c_str(), nullptr) ||
      GetLastError() == ERROR_ALREADY_EXISTS) {
    return {};
  }
  return Fail(LastError(Format("mkdir %s", path)));
}

namespace {

// FILETIME counts 100 ns from 1601-01-01; the system clock, from 1970.
constexpr int64_t kFileTimeToUnixEpoch = 116444736000000000LL;

// Joins the two halves into a count of 100 ns ticks, subtracts the offset between the epochs and
// scales to nanoseconds. Ticks equal to kFileTimeToUnixEpoch give the system clock's epoch, and
// 10,000,000 more ticks give one second after it.
std::chrono::system_clock::time_point FromFileTime(const FILETIME& ft) {
  const int64_t ticks =
      (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds((ticks - kFileTimeToUnixEpoch) * 100)));
}

// The inverse of FromFileTime. The nanoseconds since the epoch are divided by 100, so any
// precision below 100 ns is dropped before the FILETIME is split into its two halves.
FILETIME ToFileTime(std::chrono::system_clock::time_point t) {
  const int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
              .count() /
          100 +
      kFileTimeToUnixEpoch;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

// Windows names zones in words ("Pacific Standard Time"); the abbreviation
// is made of their capitals ("PST"), and UTC is called so.
std::string ZoneAbbreviation(std::wstring_view name, int offset_minutes) {
  // At offset 0, a name mentioning UTC or Universal, or no name at all, gives "UTC". Any other
  // name keeps only its ASCII capitals, so "Tokyo Standard Time" becomes "TST".
  if (offset_minutes == 0 &&
      (name.find(L"UTC") != std::wstring_view::npos ||
       name.find(L"Universal") != std::wstring_view::npos || name.empty())) {
    return "UTC";
  }
  std::string out;
  for (wchar_t c : name) {
    if (c >= L'A' && c <= L'Z')
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

Result<std::chrono::system_clock::time_point> ModTime(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    return Fail(LastError(Format("stat %s", path)));
  }
  return FromFileTime(data.ftLastWriteTime);
}

// The time goes to UTC calendar fields and then to local fields under the zone rules in force at
// that moment; if that conversion fails, the UTC fields are used and the offset comes out 0. The
// offset is local minus UTC in minutes: local 13:00 against UTC 11:00 gives 120.
ZonedTime ToLocalTime(std::chrono::system_clock::time_point t) {
  const FILETIME ft = ToFileTime(t);
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FileTimeToSystemTime(&ft, &utc);
  TIME_ZONE_INFORMATION tz{};
  const DWORD which = GetTimeZoneInformation(&tz);
  if (!SystemTimeToTzSpecificLocalTime(&tz, &utc, &local))
    local = utc;
  FILETIME local_ft{};
  int offset = 0;
  if (SystemTimeToFileTime(&local, &local_ft)) {
    offset = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(
                                  FromFileTime(local_ft) - FromFileTime(ft) +
                                  std::chrono::seconds(30))
                                  .count());
  }
  // TIME_ZONE_ID_UNKNOWN means the zone has no daylight time, so its standard name applies.
  // Otherwise the offset is compared with the standard one: with a Bias of -60 and a StandardBias
  // of 0 the standard offset is 60, so an offset of 120 selects DaylightName.
  const bool standard = which == TIME_ZONE_ID_UNKNOWN ||
                        offset == -static_cast<int>(tz.Bias + tz.StandardBias);
  ZonedTime out;
  out.year = local.wYear;
  out.month = local.wMonth;
  out.day = local.wDay;
  out.hour = local.wHour;
  out.minute = local.wMinute;
  out.second = local.wSecond;
  const int64_t ticks =
      (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // The remainder modulo 10^7 is the fraction of a second in 100 ns units; ticks ending in 1234567
  // give 123456700 ns.
  out.nanosecond = static_cast<int>(ticks % 10000000) * 100;
  out.offset_minutes = offset;
  out.zone =
      ZoneAbbreviation(standard ? tz.StandardName : tz.DaylightName, offset);
  return out;
}

Status RemoveFile(std::string_view path) {
  if (!DeleteFileW(Wide(path).c_str()))
    return Fail(LastError(Format("remove %s", path)));
  return {};
}

Status RenameFile(std::string_view from, std::string_view to) {
  // MOVEFILE_REPLACE_EXISTING overwrites an existing target file in place of failing.
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    return Fail(LastError(Format("rename %s %s", from, to)));
  }
  return {};
}

Result<std::string> ReadWholeFile(std::string_view path) {
  // Shared for deletion too, so that a reader never makes a replacing
  // writer fail.
  UniqueFile file(
      CreateFileW(Wide(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return Fail(LastError(Format("open %s", path)));
  std::string data;
  LARGE_INTEGER size;
  // The reserve is only a hint, taken for sizes between 1 byte and 1 GiB. Reading goes on until
  // ReadFile returns 0 bytes, so the result is what was actually read, even if the file grows or
  // shrinks meanwhile.
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
      static_cast<uint64_t>(size.QuadPart) < (uint64_t{1} << 30)) {
    data.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof(buf), &n, nullptr)) {
      return Fail(LastError(Format("read %s", path)));
    }
    if (n == 0)
      return data;
    data.append(buf, n);
  }
}

// Closes this object's own handle first, ignoring any close failure, and then takes over the other
// one's. The self check keeps self-assignment from closing the handle it would keep.
AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    (void)Close();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

AppendFile::~AppendFile() {
  (void)Close();
}

Result<AppendFile> AppendFile::Open(std::string_view path) {
  // FILE_APPEND_DATA makes every write land at the end in one piece, even
  // with another process appending too.
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Fail(LastError(Format("open %s", path)));
  AppendFile f;
  f.handle_ = h;
  return f;
}

// Makes one WriteFile call and reports true only when it succeeded and every byte was written. A
// closed object returns false without calling the system.
bool AppendFile::Write(std::string_view bytes) {
  if (handle_ == nullptr)
    return false;
  DWORD written = 0;
  return WriteFile(static_cast<HANDLE>(handle_), bytes.data(),
                   static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

Status AppendFile::Close() {
  if (handle_ == nullptr)
    return {};
  HANDLE h = static_cast<HANDLE>(handle_);
  // The field is cleared before CloseHandle, so a failed close is never retried and the destructor
  // cannot close the same handle twice.
  handle_ = nullptr;
  if (!CloseHandle(h))
    return Fail(LastError("close"));
  return {};
}

namespace {

// Names taken by others are tried again this many times before giving up.
constexpr int kUniqueNameAttempts = 10000;

// Four random bytes are read as a little-endian uint32 and printed in decimal, giving "0" to
// "4294967295" with no padding; the bytes 01 00 00 00 give "1". A failure of RandomBytes is passed
// on to the caller.
Result<std::string> RandomDigits() {
  uint8_t bytes[4];
  RETURN_IF_ERROR(RandomBytes(bytes));
  const uint32_t n = static_cast<uint32_t>(bytes[0]) | bytes[1] << 8 |
                     bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return std::to_string(n);
}

// CreateFileW with CREATE_NEW reports an existing name as ERROR_FILE_EXISTS, and CreateDirectoryW
// reports it as ERROR_ALREADY_EXISTS, so this test covers both callers.
bool NameTaken(DWORD code) {
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

}  // namespace

File::File(File&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();
    handle_ = std::exchange(o.handle_, nullptr);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() {
  (void)Close();
}

Result<File> File::CreateUnique(std::string_view folder,
                                std::string_view prefix,
                                std::string_view suffix) {
  // CREATE_NEW fails instead of opening an existing file, which keeps an existing name from being
  // reused. Only a taken name is retried with fresh digits, up to kUniqueNameAttempts times; any
  // other error ends the loop at once with that code.
  for (int attempt = 1;; ++attempt) {
    ASSIGN_OR_RETURN(std::string digits, RandomDigits());
    std::string path =
        JoinPath(folder, std::string(prefix) + digits + std::string(suffix));
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      return File(h, std::move(path));
    const DWORD code = GetLastError();
    if (!NameTaken(code) || attempt >= kUniqueNameAttempts)
      return Fail(SystemError(Format("open %s", path), code));
  }
}

// The shared route for OpenForWriting and OpenForReading. The File keeps its own copy of `path`
// for later error messages.
Result<File> File::Open(std::string_view path,
                        DWORD access,
                        DWORD share,
                        DWORD disposition,
                        DWORD attributes) {
  HANDLE h = CreateFileW(Wide(path).c_str(), access, share, nullptr,
                         disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Fail(LastError(Format("open %s", path)));
  return File(h, std::string(path));
}

Result<File> File::OpenForWriting(std::string_view path, bool read_only) {
  return Open(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
              read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
}

Result<File> File::OpenForReading(std::string_view path) {
  return Open(path, GENERIC_READ,
              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

Status File::Write(std::span<const uint8_t> bytes) {
  if (handle_ == nullptr)
    return Fail(SystemError(Format("write %s", path_), ERROR_INVALID_HANDLE));
  return WriteAll(static_cast<HANDLE>(handle_),
                  std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                   bytes.size()),
                  path_);
}

Result<size_t> File::Read(std::span<uint8_t> out) {
  if (handle_ == nullptr)
    return Fail(SystemError(Format("read %s", path_), ERROR_INVALID_HANDLE));
  // Makes one ReadFile call and may return fewer bytes than asked before the end. A request larger
  // than DWORD's maximum is cut to it.
  const DWORD want = static_cast<DWORD>(
      std::min<size_t>(out.size(), std::numeric_limits<DWORD>::max()));
  DWORD n = 0;
  if (!ReadFile(static_cast<HANDLE>(handle_), out.data(), want, &n, nullptr))
    return Fail(LastError(Format("read %s", path_)));
  return n;
}

// Passing an OVERLAPPED on a handle opened without FILE_FLAG_OVERLAPPED makes each ReadFile read
// at the given offset. The loop repeats until `out` is full or the end is reached. For a 100-byte
// file, offset 90 and a 32-byte span, the first read returns 10 bytes, the next, at 100, reports
// the end, and the result is 10.
Result<size_t> File::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  if (handle_ == nullptr)
    return Fail(SystemError(Format("read %s", path_), ERROR_INVALID_HANDLE));
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t at = offset + done;
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(
        std::min<size_t>(out.size() - done, std::numeric_limits<DWORD>::max()));
    DWORD n = 0;
    if (!ReadFile(static_cast<HANDLE>(handle_), out.data() + done, want, &n,
                  &position)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF)
        break;
      return Fail(SystemError(Format("read %s", path_), code));
    }
    if (n == 0)
      break;
    done += n;
  }
  return done;
}

Status File::SeekStart() {
  LARGE_INTEGER zero{};
  if (handle_ == nullptr || !SetFilePointerEx(static_cast<HANDLE>(handle_),
                                              zero, nullptr, FILE_BEGIN)) {
    return Fail(LastError(Format("seek %s", path_)));
  }
  return {};
}

Result<uint64_t> File::Size() {
  LARGE_INTEGER size{};
  if (handle_ == nullptr ||
      !GetFileSizeEx(static_cast<HANDLE>(handle_), &size)) {
    return Fail(LastError(Format("stat %s", path_)));
  }
  return static_cast<uint64_t>(size.QuadPart);
}

Status File::Close() {
  if (handle_ == nullptr)
    return {};
  // The field is swapped out before CloseHandle, so even a failed close leaves the File closed.
  HANDLE h = static_cast<HANDLE>(std::exchange(handle_, nullptr));
  if (!CloseHandle(h))
    return Fail(LastError(Format("close %s", path_)));
  return {};
}

// Copies through a 64 KiB buffer until a Read returns 0 bytes. The positions of both files are
// left at their ends, and any read or write error stops the copy, with the bytes written so far
// staying in `to`.
Status CopyContents(File& from, File& to) {
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, from.Read(buffer));
    if (n == 0)
      return {};
    RETURN_IF_ERROR(to.Write(std::span(buffer.data(), n)));
  }
}

Result<std::string> CreateUniqueDir(std::string_view folder,
                                    std::string_view prefix) {
  // Same retry scheme as File::CreateUnique: only a name that is already taken is tried again, up
  // to kUniqueNameAttempts times.
  for (int attempt = 1;; ++attempt) {
    ASSIGN_OR_RETURN(std::string digits, RandomDigits());
    std::string path = JoinPath(folder, std::string(prefix) + digits);
    if (CreateDirectoryW(Wide(path).c_str(), nullptr))
      return path;
    const DWORD code = GetLastError();
    if (!NameTaken(code) || attempt >= kUniqueNameAttempts)
      return Fail(SystemError(Format("mkdir %s", path), code));
  }
}

Result<std::vector<DirEntry>> ListDir(std::string_view path) {
  std::vector<DirEntry> entries;
  WIN32_FIND_DATAW data;
  UniqueFind find(FindFirstFileW(Wide(JoinPath(path, "*")).c_str(), &data));
  if (!find)
    return Fail(LastError(Format("read folder %s", path)));
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..")
      continue;
    // Size and time come from the find data, which describes the entry itself, so a link reports
    // its own values and not those of its target.
    entries.push_back(
        {Narrow(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
         (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
         (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
         FromFileTime(data.ftLastWriteTime)});
  } while (FindNextFileW(find.get(), &data));
  // After the loop, the code with which FindNextFileW stopped must be ERROR_NO_MORE_FILES;
  // anything else fails the whole call, so a partial listing is never returned.
  const DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES)
    return Fail(SystemError(Format("read folder %s", path), code));
  return entries;
}

namespace {

// The normalized NT path of an open handle (\Device\HarddiskVolume1\...),
// which needs no drive letter.
Result<std::wstring> HandlePath(HANDLE h) {
  // FILE_NAME_NORMALIZED resolves short names to long ones and VOLUME_NAME_NT leaves out drive
  // letters, so two handles on the same entry give strings that compare equal. When the buffer is
  // too small, the call returns the size it needs, which suits GrowingBuffer.
  return GrowingBuffer("final path", [h](wchar_t* b, DWORD n) {
    return GetFinalPathNameByHandleW(h, b, n,
                                     FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
  });
}

std::wstring WithoutSeparator(std::wstring path) {
  // The NT path of a volume root ends in a backslash, so trimming it keeps the join in CheckLanded
  // from producing a doubled separator.
  while (!path.empty() && path.back() == L'\\')
    path.pop_back();
  return path;
}

}  // namespace

// A system that follows a link in spite of the flag (Wine follows its
// host's symbolic links) shows it only here, in where the handle landed;
// deleting through such a handle deletes what the link points at, so the
// entry is left alone.
Status CheckLanded(HANDLE h, const std::string& path, uintptr_t parent) {
  // With a parent handle, the expected folder is where that handle is. Without one, DirName(path)
  // is opened with links followed and used instead. The expected path is that folder plus "\" plus
  // BaseName(path): with a parent at \Device\HarddiskVolume1\data and a path ending in "x", a
  // handle at \Device\HarddiskVolume1\other\x fails.
  std::wstring folder;
  if (parent != 0) {
    ASSIGN_OR_RETURN(folder, HandlePath(reinterpret_cast<HANDLE>(parent)));
  } else {
    // Links above the tree are its caller's choice and are followed.
    UniqueFile above(CreateFileW(
        Wide(DirName(path)).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!above)
      return Fail(LastError(Format("open %s", DirName(path))));
    ASSIGN_OR_RETURN(folder, HandlePath(above.get()));
  }
  const std::wstring want =
      WithoutSeparator(std::move(folder)) + L"\\" + Wide(BaseName(path));
  ASSIGN_OR_RETURN(const std::wstring landed, HandlePath(h));
  // The final TRUE makes the comparison ignore case, so a name given in other letter cases still
  // matches the normalized one.
  if (CompareStringOrdinal(want.data(), static_cast<int>(want.size()),
                           landed.data(), static_cast<int>(landed.size()),
                           TRUE) != CSTR_EQUAL) {
    return Fail(
        Format("open %s: landed on %s, through a link that was "
               "followed; left as it is",
               path, Narrow(landed)));
  }
  return {};
}

namespace {

// What a handle needs to delete or rename an entry. DELETE and listing are
// accesses that share modes guard: without FILE_SHARE_DELETE nobody else
// can delete or rename the entry while either is open.
constexpr DWORD kDeleteAccess =
    DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
// What pins an entry that someone else keeps from deletion.
constexpr DWORD kPinAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;

// Opens the entry at `path` with `access` without following a link at its
// end, and checks where the handle landed (CheckLanded).
Result<UniqueFile> OpenNoFollow(const std::string& path,
                                uintptr_t parent,
                                DWORD access = kDeleteAccess) {
  // FILE_FLAG_BACKUP_SEMANTICS lets folders be opened, and FILE_FLAG_OPEN_REPARSE_POINT opens a
  // link itself. Leaving FILE_SHARE_DELETE out of the share mode keeps others from deleting or
  // renaming the entry while this handle is open.
  UniqueFile h(CreateFileW(
      Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (!h)
    return Fail(LastError(Format("open %s", path)));
  RETURN_IF_ERROR(CheckLanded(h.get(), path, parent));
  return h;
}

// The tree removal's file layer: handles opened without following a link,
// deletion through them.
class WindowsTreeFiles final : public TreeFileLayer {
 public:
  // Returns the entry's kind and read-only bit together with a handle that the caller owns until
  // Close. On a sharing violation the entry is opened again with pin access, and the original
  // error is remembered under the new handle; ClearReadOnly and Delete then fail with it, while
  // List still works for a pinned folder.
  Result<Entry> Open(const std::string& path, uintptr_t parent) override {
    Result<UniqueFile> opened = OpenNoFollow(path, parent);
    std::optional<Error> kept;
    // A folder that is some process's working folder, or a file open
    // without shared deletion, cannot go; what is inside the folder still
    // can, through a handle that pins it without deleting.
    if (!opened && opened.error().OsCode() == ERROR_SHARING_VIOLATION) {
      kept = opened.error();
      opened = OpenNoFollow(path, parent, kPinAccess);
    }
    if (!opened)
      return Fail(opened.error());
    UniqueFile h = std::move(*opened);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info))
      return Fail(LastError(Format("remove %s", path)));
    Entry entry;
    entry.is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.is_link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entry.read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    // The handle leaves UniqueFile's ownership here, so it stays open until Close is called with
    // this value.
    entry.handle = reinterpret_cast<uintptr_t>(h.release());
    if (kept)
      kept_[entry.handle] = std::move(*kept);
    return entry;
  }

  Result<std::vector<std::string>> List(uintptr_t handle,
                                        const std::string& path) override {
    // Through the handle: a listing by name opens the folder again without
    // sharing deletion, which this handle's DELETE access refuses (Wine).
    buffer_.resize(64 * 1024);
    std::vector<std::string> names;
    // The first call uses the Restart class, so listing starts at the beginning even when the
    // handle has been listed before; later calls continue from there. ERROR_NO_MORE_FILES ends the
    // listing normally.
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;;
         kind = FileIdBothDirectoryInfo) {
      if (!GetFileInformationByHandleEx(Raw(handle), kind, buffer_.data(),
                                        static_cast<DWORD>(buffer_.size()))) {
        const DWORD code = GetLastError();
        if (code == ERROR_NO_MORE_FILES)
          return names;
        return Fail(SystemError(Format("read folder %s", path), code));
      }
      // Each batch packs FILE_ID_BOTH_DIR_INFO records one after another. NextEntryOffset gives
      // the distance to the next record, with 0 on the last, and FileNameLength is in bytes with
      // no terminator, hence the division by sizeof(wchar_t).
      for (size_t at = 0;;) {
        const auto* info =
            reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(&buffer_[at]);
        const std::wstring_view name(info->FileName,
                                     info->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..")
          names.push_back(Narrow(name));
        if (info->NextEntryOffset == 0)
          break;
        at += info->NextEntryOffset;
      }
    }
  }

  Status ClearReadOnly(uintptr_t handle, const std::string& path) override {
    if (auto it = kept_.find(handle); it != kept_.end())
      return Fail(it->second);
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic{};  // times of 0 stay as they are
    if (!GetFileInformationByHandle(Raw(handle), &info))
      return Fail(LastError(Format("remove %s", path)));
    // Removes only the read-only bit and keeps the other attributes: READONLY|ARCHIVE becomes
    // ARCHIVE, while READONLY alone becomes 0 and is then changed to NORMAL.
    basic.FileAttributes = info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY;
    // 0 would mean "unchanged".
    if (basic.FileAttributes == 0)
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(Raw(handle), FileBasicInfo, &basic,
                                    sizeof(basic))) {
      return Fail(LastError(Format("remove %s", path)));
    }
    return {};
  }

  Status Delete(uintptr_t handle, const std::string& path) override {
    if (auto it = kept_.find(handle); it != kept_.end())
      return Fail(it->second);
    // Setting DeleteFile marks the entry for deletion. It goes when its last handle is closed,
    // which makes Close the step that completes the removal.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(Raw(handle), FileDispositionInfo,
                                    &disposition, sizeof(disposition))) {
      return Fail(LastError(Format("remove %s", path)));
    }
    return {};
  }

  void Close(uintptr_t handle) override {
    // The pin record is dropped before the handle is closed, because the system may give the same
    // handle value to a later open.
    kept_.erase(handle);
    // Taking the raw value back into a UniqueFile hands the handle to the owner type at the end of
    // this scope.
    UniqueFile owned(Raw(handle));
  }

 private:
  static HANDLE Raw(uintptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
  }

  // Listings of folder entries, reused from folder to folder.
  std::vector<std::byte> buffer_;
  // Handles that only pin their entry, with why it cannot go.
  std::map<uintptr_t, Error> kept_;
};

}  // namespace

// A new layer is built for each call, so its listing buffer and pin records last only as long as
// this one removal.
Status RemoveTree(std::string_view path) {
  WindowsTreeFiles files;
  return RemoveTreeWith(files, std::string(path));
}

// The attribute check rejects links and folders found at `path` itself. CheckLanded with a parent
// of 0 then judges the folders above through a handle that follows links, so a link the system
// followed anyway at the last step is caught, while links higher up stay allowed.
Result<File> File::OpenForReadingNoLink(std::string_view path) {
  const std::string p(path);
  // Shared deletion lets the log's writer rotate the file meanwhile.
  UniqueFile h(CreateFileW(
      Wide(p).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (!h)
    return Fail(LastError(Format("open %s", p)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return Fail(LastError(Format("stat %s", p)));
  if (info.dwFileAttributes &
      (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail(Format("open %s: a link or a folder, not read", p));
  }
  RETURN_IF_ERROR(CheckLanded(h.get(), p, 0));
  // The handle is released into the File, which closes it from then on.
  return File(h.release(), p);
}

namespace {

// Identifies a file by its volume serial number plus the two halves of its 64-bit file index; the
// defaulted == compares all three.
struct FileIdentity {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Nothing when there is no entry at `path`.
Result<std::optional<FileIdentity>> IdentityOf(std::string_view path) {
  const std::string p(path);
  ASSIGN_OR_RETURN(UniqueFile h, OpenEntryNoFollow(p, FILE_READ_ATTRIBUTES));
  // OpenEntryNoFollow returns an empty handle, not an error, for a missing entry or parent, which
  // is reported here as no identity.
  if (!h)
    return std::optional<FileIdentity>();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return Fail(LastError(Format("stat %s", p)));
  return std::optional<FileIdentity>(FileIdentity{
      info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow});
}

}  // namespace

// Unlike OpenNoFollow, it shares deletion, so the probe does not block others from deleting or
// renaming the entry, and it does not check where the handle landed. Not-found and path-not-found
// give an empty UniqueFile; any other failure fails with its code.
Result<UniqueFile> OpenEntryNoFollow(const std::string& path, DWORD access) {
  UniqueFile h(CreateFileW(
      Wide(path).c_str(), access,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (!h) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
      return Fail(SystemError(Format("open %s", path), code));
  }
  return h;
}

Result<bool> SameFile(std::string_view a, std::string_view b) {
  ASSIGN_OR_RETURN(const std::optional<FileIdentity> x, IdentityOf(a));
  // When `a` is missing, `b` is never opened; the answer is false either way.
  if (!x)
    return false;
  ASSIGN_OR_RETURN(const std::optional<FileIdentity> y, IdentityOf(b));
  return y && *x == *y;
}

Status RenameEntry(std::string_view from, std::string_view to) {
  // Opened with deletion access (which a rename needs) and checked with CheckLanded, so a link at
  // `from` is renamed itself.
  ASSIGN_OR_RETURN(UniqueFile h, OpenNoFollow(std::string(from), 0));
  const std::wstring target = Wide(to);
  // FILE_RENAME_INFO ends in the name, which it holds in place.
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) +
                                target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // FALSE makes an existing `to` fail instead of being replaced. With no RootDirectory, `to` must
  // be a full path.
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  info->FileName[target.size()] = L'\0';
  if (!SetFileInformationByHandle(h.get(), FileRenameInfo, info,
                                  static_cast<DWORD>(buffer.size()))) {
    return Fail(LastError(Format("rename %s %s", from, to)));
  }
  return {};
}

// Lets go of this object's own hold before taking over the other's; the self check keeps
// self-assignment from releasing the handle it would keep.
FolderHold& FolderHold::operator=(FolderHold&& o) noexcept {
  if (this != &o) {
    Release();
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

Result<FolderHold> FolderHold::Take(std::string_view path) {
  // Share modes guard only some accesses: listing is one of them, and
  // without FILE_SHARE_DELETE it refuses every open for deletion, which a
  // rename needs too.
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Fail(LastError(Format("open %s", path)));
  FolderHold hold;
  hold.handle_ = h;
  return hold;
}

void FolderHold::Release() {
  // The field is cleared first, so a second Release finds nothing. The handle goes to a temporary
  // UniqueFile, which takes it over at the end of the statement.
  if (handle_ != nullptr)
    UniqueFile(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
}

}  // namespace stelvik::platform
