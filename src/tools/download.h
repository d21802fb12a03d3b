// Verified archive download and extraction: a package archive is located
// through the web service, fetched into a temporary file, checked against
// its SHA-512 digest and unpacked into a fresh folder. The pieces are shared
// with the update application, which unpacks its release the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/files/fs.h"
#include "tools/zip.h"

namespace stelvik {

class ConfigCache;

// The agent's temporary names in its own temporary folder (TempFilesDir): a
// prefix, random decimal digits, and for archives ".zip".
inline constexpr std::string_view kPackageArchivePrefix = "hs-package-";
inline constexpr std::string_view kUpdateArchivePrefix = "hs-update-";
inline constexpr std::string_view kArchiveSuffix = ".zip";
inline constexpr std::string_view kExtractFolderPrefix = "hs-package-extract-";

// Whether `name` is one of the agent's temporary names: an archive
// "hs-package-<digits>.zip" or "hs-update-<digits>.zip" when `is_folder` is
// false, an extraction folder "hs-package-extract-<digits>" when it is true.
bool IsTempLeftoverName(std::string_view name, bool is_folder);

// Removes from the agent's temporary folder the temporary archives and
// extraction folders that an earlier run, ended before it could delete
// them, left behind; logs "Removed leftover %s" at INFO with the path of
// each. Only names of those families go, and never what a link there points
// at. Entries that a live process still uses or holds stay. Never fails:
// what cannot be read or removed is left as it is.
void RemoveTempLeftovers();

// An extraction folder "hs-package-extract-<digits>" of this process, in the
// agent's temporary folder. It is held (platform::FolderHold) from its
// creation until it goes, so that the start-up clean-up of another agent
// process leaves it alone even while no command runs in it; it is removed
// when this goes (failures to remove it are ignored).
class ExtractionFolder {
 public:
  ExtractionFolder() = default;
  ExtractionFolder(ExtractionFolder&& o) noexcept
      : path_(std::exchange(o.path_, {})), hold_(std::move(o.hold_)) {}
  ExtractionFolder& operator=(ExtractionFolder&& o) noexcept;
  ExtractionFolder(const ExtractionFolder&) = delete;
  ExtractionFolder& operator=(const ExtractionFolder&) = delete;
  ~ExtractionFolder() { Remove(); }

  // A new, empty one in `parent`.
  static Result<ExtractionFolder> Create(std::string_view parent);

  // Its full path; empty once moved from.
  const std::string& path() const { return path_; }

 private:
  void Remove();

  std::string path_;
  platform::FolderHold hold_;
};

// Locates the archive of package `packageID` with `key` (through the
// service of the configuration in `configs`), downloads it into
// "hs-package-<digits>.zip" in the agent's temporary folder, compares its
// SHA-512 (128 lower-case hex digits) with `expectedHash` exactly, and
// unpacks it into a new extraction folder there, which the caller then owns
// and which goes with it.
// On failure returns the error ("failed to get package: %w", "hash
// mismatch: expected %s, got %s", ...) and leaves nothing on disk: every
// file is closed, then the archive and the extraction folder are deleted.
Result<ExtractionFolder> DownloadPackage(ConfigCache& configs,
                                         std::string_view packageID,
                                         std::string_view key,
                                         std::string_view expectedHash);

// The pieces of DownloadPackage, shared with the update application, which
// words its messages for an "update" where these say "package".

// Asks the web service where an archive lies: GET `endpoint` with the
// service URL and access key of the configuration in `configs`, no body
// (a failed load is returned unchanged). Returns "source".
// Fails with `request_error` ("failed to get package: %w") wrapping a
// request failure, with `status_error` ("package failed with status code %d:
// %s") and the "message" member for a status other than 200, and with
// "invalid response format: missing 'source' key".
Result<std::string> LocateArchive(ConfigCache& configs,
                                  std::string_view endpoint,
                                  std::string_view request_error,
                                  std::string_view status_error);

// A downloaded archive in the agent's temporary folder: closed, then deleted,
// when this goes (failures to delete are ignored).
class TempArchive {
 public:
  TempArchive() = default;
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  ~TempArchive();

  platform::File& file() { return file_; }
  const std::string& path() const { return file_.path(); }

 private:
  friend Status FetchArchive(std::string_view,
                             std::string_view,
                             std::string_view,
                             TempArchive&);
  platform::File file_;
};

// Fetches `url` with a plain GET (no access key) into `archive`, a new file
// `prefix` + random digits + ".zip" in the agent's temporary folder, created
// once the answer is 200. `noun` ("package", "update") words the log lines
// "Saving <noun> to temporary file..." and "Extracting <noun>..." and the
// errors "failed to download <noun>: %w" and "failed to download <noun>:
// received status code %d"; the others are "failed to create temp file: %w"
// and "failed to save downloaded file: %w". Whatever was created stays in
// `archive` for its owner to delete.
Status FetchArchive(std::string_view url,
                    std::string_view prefix,
                    std::string_view noun,
                    TempArchive& archive);

// Hashes the archive from its first byte and compares the digest with
// `expectedHash` exactly: "failed to seek temp file: %w", "failed to hash
// downloaded file: %w", "hash mismatch: expected %s, got %s".
Status VerifyArchive(platform::File& archive, std::string_view expectedHash);

// The SHA-512 of `file` from its current position to its end, as 128
// lower-case hexadecimal digits. Fails on a read or provider failure.
Result<std::string> Sha512HexOfFile(platform::File& file);

// An open file read as a ZIP archive; the file must outlive the source.
class FileZipSource final : public ZipSource {
 public:
  explicit FileZipSource(platform::File& file) : file_(file) {}
  Result<uint64_t> Size() override { return file_.Size(); }
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    return file_.ReadAt(offset, out);
  }

 private:
  platform::File& file_;
};

// Unpacks every entry of `reader` into `folder` on disk by the archive
// extraction rules (ExtractArchive): folders with all missing parents,
// parents of files 0700, files created or truncated and read-only when
// their mode lacks the owner-write bit. Returns ExtractArchive's errors;
// what was unpacked before a failure stays.
Status ExtractToFolder(const ZipReader& reader, std::string_view folder);

}  // namespace stelvik
