// Unpacking a ZIP archive into a folder: each entry's target is checked to
// lie inside the folder, as a plain name that Windows takes as a file,
// before anything is written for it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/zip.h"

namespace stelvik {

// The parts of the path, relative to the target folder, at which the entry
// named `name` is unpacked: split at "/" and "\", empty and "." parts
// dropped, ".." resolved against the part before it.
//
// Refused, with an error naming the entry: an absolute name (a leading
// separator, so UNC and \\?\ or \\.\ names too); a ".." that climbs out of
// the folder, or a name that leaves nothing inside it; and a part that
// Windows would not take as a plain file name inside the folder: one with
// ":" (a drive letter or an alternate data stream), a control character,
// a trailing dot or space, or a reserved device name (CON, PRN, AUX, NUL,
// COM0-9, LPT0-9, the superscript forms COM¹²³ and LPT¹²³, CONIN$, CONOUT$),
// in any case, with or without an extension.
Result<std::vector<std::string>> EntryPathParts(std::string_view name);

// A file being written by an extraction.
class ExtractFile {
 public:
  virtual ~ExtractFile() = default;
  virtual Status Write(std::span<const uint8_t> bytes) = 0;
  virtual Status Close() = 0;
};

// Where an extraction writes: the disk in the agent, memory in tests and
// fuzzing. Paths are the target folder joined with an entry's parts by "\".
class ExtractTarget {
 public:
  virtual ~ExtractTarget() = default;

  // Creates the folder `path` with its missing parents; `perm` is the mode
  // asked for (on Windows folder modes have no effect).
  virtual Status CreateDirs(const std::string& path, uint32_t perm) = 0;

  // Opens `path` write-only, created when missing and truncated; a new file
  // whose `perm` lacks the owner-write bit (0200) is made read-only.
  virtual Result<std::unique_ptr<ExtractFile>> OpenFileForWriting(
      const std::string& path,
      uint32_t perm) = 0;
};

// Unpacks every entry of `reader`, in directory order, into `folder`:
// folders with their mode, files with their parents (0700) and mode. A
// later entry with the same target overwrites an earlier one. Stops at the
// first failure, which is one of "failed to extract file: %w" (an entry
// refused by EntryPathParts, or content that cannot be copied: a size or
// CRC-32 mismatch, damaged data, a write error), "failed to create
// directory: %w", "failed to create parent directory: %w", "failed to open
// file for writing: %w" and "failed to open file in zip: %w". Every file
// it opened is closed by then; what was written stays for the caller.
Status ExtractArchive(const ZipReader& reader,
                      std::string_view folder,
                      ExtractTarget& target);

}  // namespace stelvik
