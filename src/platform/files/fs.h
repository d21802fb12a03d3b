// File system and process environment, as the agent needs them. Paths are
// UTF-8 Windows paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace stelvik::platform {

// Full path of the running executable, as the system reports it.
Result<std::string> ExecutablePath();

Result<std::string> WorkingDir();
Status SetWorkingDir(std::string_view path);

// The account's temporary folder, without a trailing separator.
std::string TempDir();

// The Windows system folder (GetSystemDirectoryW), without a trailing
// separator: where system tools run with administrator rights are taken
// from, never through the search path.
std::string SystemDir();

// `tool` ("sc.exe", "cmd.exe") in the Windows system folder.
std::string SystemTool(std::string_view tool);

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> GetEnv(std::string_view name);

// The Program Files folder as the system's known-folder lookup reports it,
// else the environment variable ProgramFiles; empty when neither is there.
std::string ProgramFilesDir();

// `path` made absolute against the working folder and its drive.
Result<std::string> FullPath(std::string_view path);

// The names of the entries directly inside `folder`.
Result<std::vector<std::string>> ListFolder(std::string_view folder);

// Full paths of `folder` and everything in it, each folder's contents
// before the folder itself, so `folder` comes last. Links are listed, not
// followed. Empty when `folder` does not exist.
std::vector<std::string> TreeEntries(std::string_view folder);

// Has the system delete `path`, a file or a folder that is empty by then,
// at the next restart. Needs administrator rights.
Status RemoveAtRestart(std::string_view path);

// True when an entry of any kind exists at `path` and can be examined.
bool PathExists(std::string_view path);

// Succeeds when the entry at `path` can be examined; a missing entry or
// parent folder fails with ErrorKind::kNotFound.
Status StatPath(std::string_view path);

// Creates a folder and its missing parents; an existing folder is fine.
Status CreateDirs(std::string_view path);

// The last modification time of the entry at `path`; a missing entry fails
// with ErrorKind::kNotFound.
Result<std::chrono::system_clock::time_point> ModTime(std::string_view path);

// `t` in the system's local time, with the zone's offset and abbreviation.
ZonedTime ToLocalTime(std::chrono::system_clock::time_point t);

Status RemoveFile(std::string_view path);

// Renames a file, replacing an existing target.
Status RenameFile(std::string_view from, std::string_view to);

// The whole content of the file at `path`. A missing file or folder fails
// with ErrorKind::kNotFound.
Result<std::string> ReadWholeFile(std::string_view path);

// A file opened for appending whole lines; closed by its destructor.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& o) noexcept : handle_(o.handle_) {
    o.handle_ = nullptr;
  }
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens (creating when missing) for writing at the end.
  static Result<AppendFile> Open(std::string_view path);

  // One write of all the bytes; false when the write fails.
  bool Write(std::string_view bytes);
  Status Close();
  bool is_open() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// An open file with the path it was opened by; closed by its destructor.
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // A new file in `folder` named `prefix`, random decimal digits and
  // `suffix`, never an existing one (a name that is taken is tried again
  // with other digits); open for reading and writing, and shared with
  // readers only, so no one else changes it while it is open.
  static Result<File> CreateUnique(std::string_view folder,
                                   std::string_view prefix,
                                   std::string_view suffix);

  // Opens `path` write-only, creating it when missing and truncating it; a
  // file created with `read_only` gets the read-only attribute (the handle
  // still writes).
  static Result<File> OpenForWriting(std::string_view path, bool read_only);

  // Opens an existing file for reading; others may still read, write or
  // delete it.
  static Result<File> OpenForReading(std::string_view path);

  // OpenForReading without following a link: the entry at `path` itself
  // is opened, and one that is a link (symbolic link, junction) or a
  // folder, or a handle that landed elsewhere through a link the system
  // followed anyway, fails. Links above `path`
  // are the caller's choice.
  static Result<File> OpenForReadingNoLink(std::string_view path);

  const std::string& path() const { return path_; }
  bool is_open() const { return handle_ != nullptr; }

  // Writes all of `bytes` at the current position.
  Status Write(std::span<const uint8_t> bytes);

  // Reads up to out.size() bytes at the current position; 0 at the end.
  Result<size_t> Read(std::span<uint8_t> out);

  // Reads up to out.size() bytes at `offset`, fewer only at the end of the
  // file. Moves the current position as well.
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out);

  // Moves the current position back to the first byte.
  Status SeekStart();

  Result<uint64_t> Size();

  // Closes the file; closing a closed file does nothing.
  Status Close();

 private:
  File(void* handle, std::string path)
      : handle_(handle), path_(std::move(path)) {}
  static Result<File> Open(std::string_view path,
                           unsigned long access,
                           unsigned long share,
                           unsigned long disposition,
                           unsigned long attributes);

  void* handle_ = nullptr;
  std::string path_;
};

// Copies `from` from its current position to its end into `to` at its
// current position; fails on the first read or write failure.
Status CopyContents(File& from, File& to);

// A new folder in `folder` named `prefix` and random decimal digits, never
// an existing one; returns its full path.
Result<std::string> CreateUniqueDir(std::string_view folder,
                                    std::string_view prefix);

struct DirEntry {
  std::string name;
  bool is_folder = false;
  // A reparse point: a symbolic link, a junction or a mount point.
  bool is_link = false;
  // Of the entry itself, a link's own: its size in bytes (0 for folders)
  // and last modification time.
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
};

// The entries of the folder at `path`, "." and ".." left out, in the
// system's order. Fails when the folder cannot be read.
Result<std::vector<DirEntry>> ListDir(std::string_view path);

// Deletes `path` and everything in it, read-only files too. Each entry is
// opened without following a link and judged by that handle: a link
// (symbolic link, junction), at the top or inside, is removed itself and
// never followed, and a folder is held open while its contents go, so that
// neither it nor its path can be swapped meanwhile. Goes on past failures
// and returns the first; a missing `path` is no failure.
Status RemoveTree(std::string_view path);

// Renames the entry at `from` to `to`, an absolute path in the same folder
// that must not exist yet. The entry is opened without following a link and
// renamed through that handle: a link is renamed itself, never what it
// points at. Fails while another process holds the entry (a FolderHold, its
// working folder, a file it has open) and, on Windows, while a file inside
// a folder is open.
Status RenameEntry(std::string_view from, std::string_view to);

// Whether `a` and `b` name the same file on disk (the volume's serial
// number and the file's ID), each entry opened itself, never through a
// link: an 8.3 short name, a case variant or a trailing-dot variant of a
// name is the same file as the name. False when either does not exist.
// Fails when an existing entry cannot be examined.
Result<bool> SameFile(std::string_view a, std::string_view b);

// A folder held open by this process: while it is held, no other process
// can rename or delete it (so neither a removal of the folder around it),
// while the files in it stay free to create, use and delete. Let go by the
// destructor.
class FolderHold {
 public:
  FolderHold() = default;
  FolderHold(FolderHold&& o) noexcept
      : handle_(std::exchange(o.handle_, nullptr)) {}
  FolderHold& operator=(FolderHold&& o) noexcept;
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;
  ~FolderHold() { Release(); }

  // Holds the existing folder at `path`; a missing one fails with
  // ErrorKind::kNotFound.
  static Result<FolderHold> Take(std::string_view path);

  // Lets go; releasing a released hold does nothing.
  void Release();

 private:
  void* handle_ = nullptr;
};

}  // namespace stelvik::platform
