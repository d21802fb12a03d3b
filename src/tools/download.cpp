#include "tools/download.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "api/network.h"
#include "api/request.h"
#include "base/format.h"
#include "base/path.h"
#include "config/config.h"
#include "json/json.h"
#include "platform/network/http.h"
#include "platform/trust/crypto.h"
#include "runtime/identity.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "tools/extract.h"

namespace stelvik {
namespace {

constexpr size_t kHashChunk = 1 << 20;

class DiskFile final : public ExtractFile {
 public:
  explicit DiskFile(platform::File file) : file_(std::move(file)) {}
  Status Write(std::span<const uint8_t> bytes) override {
    return file_.Write(bytes);
  }
  Status Close() override { return file_.Close(); }

 private:
  platform::File file_;
};

class DiskTarget final : public ExtractTarget {
 public:
  // Folder modes have no effect on Windows.
  Status CreateDirs(const std::string& path, uint32_t /*perm*/) override {
    return platform::CreateDirs(path);
  }
  Result<std::unique_ptr<ExtractFile>> OpenFileForWriting(
      const std::string& path,
      uint32_t perm) override {
    ASSIGN_OR_RETURN(platform::File file,
                     platform::File::OpenForWriting(path, (perm & 0200) == 0));
    return std::make_unique<DiskFile>(std::move(file));
  }
};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Whether `name` is `prefix`, one or more decimal digits, then `suffix`.
bool IsNumbered(std::string_view name,
                std::string_view prefix,
                std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
      name.size() <= prefix.size() + suffix.size()) {
    return false;
  }
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<std::string> Sha512HexOfFile(platform::File& file) {
  ASSIGN_OR_RETURN(platform::Sha512Stream hash,
                   platform::Sha512Stream::Start());
  std::vector<uint8_t> buffer(kHashChunk);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, file.Read(buffer));
    if (n == 0)
      break;
    RETURN_IF_ERROR(hash.Update(std::span(buffer.data(), n)));
  }
  ASSIGN_OR_RETURN(const auto digest, hash.Finish());
  return Format("%x",
                std::string_view(reinterpret_cast<const char*>(digest.data()),
                                 digest.size()));
}

Status ExtractToFolder(const ZipReader& reader, std::string_view folder) {
  DiskTarget target;
  return ExtractArchive(reader, folder, target);
}

Result<std::string> LocateArchive(ConfigCache& configs,
                                  std::string_view endpoint,
                                  std::string_view request_error,
                                  std::string_view status_error) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Config> config, configs.LoadConfig());
  Result<ServiceResponse> located = DoRequest(
      config->serviceUrl, config->accessKey, "GET", endpoint, nullptr, 0);
  if (!located)
    return Fail(Errorf(request_error, located.error()));
  if (located->status != 200) {
    const json::Value* message = json::Find(located->object, "message");
    const json::String* text = message ? message->AsString() : nullptr;
    return Fail(Format(status_error, located->status,
                       text ? text->str() : std::string()));
  }
  const json::Value* source_value = json::Find(located->object, "source");
  const json::String* source =
      source_value ? source_value->AsString() : nullptr;
  if (source == nullptr)
    return Fail("invalid response format: missing 'source' key");
  return source->str();
}

bool IsTempLeftoverName(std::string_view name, bool is_folder) {
  if (is_folder)
    return IsNumbered(name, kExtractFolderPrefix, "");
  return IsNumbered(name, kPackageArchivePrefix, kArchiveSuffix) ||
         IsNumbered(name, kUpdateArchivePrefix, kArchiveSuffix);
}

void RemoveTempLeftovers() {
  // Looked at, not created: a start leaves the data folder as it was.
  Result<std::string> data = AgentDataDir();
  if (!data)
    return;
  const std::string temp = JoinPath(*data, kTempFilesFolderName);
  Result<std::vector<platform::DirEntry>> entries = platform::ListDir(temp);
  if (!entries)
    return;
  for (const platform::DirEntry& entry : *entries) {
    if (!IsTempLeftoverName(entry.name, entry.is_folder))
      continue;
    const std::string path = JoinPath(temp, entry.name);
    // What a live process still uses cannot go, and stays: an archive it
    // holds open refuses deletion. A folder is first moved to another name
    // of its family, which Windows refuses while its process holds it (see
    // ExtractionFolder), works in it or holds a file open inside, so that a
    // folder in use stays whole rather than losing the files nobody holds
    // at this moment. The removal deletes links, never what they point at.
    if (entry.is_folder) {
      const std::string aside = path + "0";
      if (platform::PathExists(aside) || !platform::RenameEntry(path, aside) ||
          !platform::RemoveTree(aside)) {
        continue;
      }
    } else if (!platform::RemoveTree(path)) {
      continue;
    }
    Log(kInfo, "Removed leftover %s", path);
  }
}

ExtractionFolder& ExtractionFolder::operator=(ExtractionFolder&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::exchange(o.path_, {});
    hold_ = std::move(o.hold_);
  }
  return *this;
}

Result<ExtractionFolder> ExtractionFolder::Create(std::string_view parent) {
  // Another process's clean-up may take the new folder in the moment before
  // it is held; a new name is then tried.
  constexpr int kAttempts = 10;
  for (int attempt = 1;; ++attempt) {
    ASSIGN_OR_RETURN(std::string path,
                     platform::CreateUniqueDir(parent, kExtractFolderPrefix));
    Result<platform::FolderHold> hold = platform::FolderHold::Take(path);
    if (hold) {
      ExtractionFolder folder;
      folder.path_ = std::move(path);
      folder.hold_ = std::move(*hold);
      return folder;
    }
    (void)platform::RemoveTree(path);
    if (!hold.error().Is(ErrorKind::kNotFound) || attempt >= kAttempts)
      return Fail(hold.error());
  }
}

void ExtractionFolder::Remove() {
  if (path_.empty())
    return;
  // The hold refuses this process's own removal too.
  hold_.Release();
  (void)platform::RemoveTree(std::exchange(path_, {}));
}

TempArchive::~TempArchive() {
  if (file_.path().empty())
    return;
  const std::string path = file_.path();
  (void)file_.Close();
  (void)platform::RemoveFile(path);
}

Status FetchArchive(std::string_view url,
                    std::string_view prefix,
                    std::string_view noun,
                    TempArchive& archive) {
  // Errors of the two steps below come back from Fetch as they are.
  bool started = false;
  bool ours = false;
  const std::unique_ptr<platform::HttpClient> client =
      platform::NewHttpClient(AgentNetworkSettings());
  Result<int> status = client->Fetch(
      url,
      [&]() -> Status {
        started = true;
        Log(kInfo, "Saving %s to temporary file...", noun);
        Result<std::string> dir = TempFilesDir();
        Result<platform::File> created =
            dir ? platform::File::CreateUnique(*dir, prefix, kArchiveSuffix)
                : Fail(dir.error());
        if (!created) {
          ours = true;
          return Fail(
              Errorf("failed to create temp file: %w", created.error()));
        }
        archive.file_ = std::move(*created);
        Log(kInfo, "Extracting %s...", noun);
        return {};
      },
      [&](std::string_view piece) -> Status {
        if (Status s = archive.file_.Write(Bytes(piece)); !s) {
          ours = true;
          return Fail(Errorf("failed to save downloaded file: %w", s.error()));
        }
        return {};
      });
  if (!status) {
    if (ours)
      return Fail(status.error());
    // A body that breaks off is a failure to save it.
    if (started)
      return Fail(Errorf("failed to save downloaded file: %w", status.error()));
    return Fail(
        Errorf(Format("failed to download %s: %%w", noun), status.error()));
  }
  if (*status != 200) {
    return Fail(Format("failed to download %s: received status code %d", noun,
                       *status));
  }
  return {};
}

Status VerifyArchive(platform::File& archive, std::string_view expectedHash) {
  if (Status s = archive.SeekStart(); !s)
    return Fail(Errorf("failed to seek temp file: %w", s.error()));
  Result<std::string> digest = Sha512HexOfFile(archive);
  if (!digest)
    return Fail(Errorf("failed to hash downloaded file: %w", digest.error()));
  if (*digest != expectedHash)
    return Fail(
        Format("hash mismatch: expected %s, got %s", expectedHash, *digest));
  return {};
}

Result<ExtractionFolder> DownloadPackage(ConfigCache& configs,
                                         std::string_view packageID,
                                         std::string_view key,
                                         std::string_view expectedHash) {
  ASSIGN_OR_RETURN(
      std::string source,
      LocateArchive(configs,
                    Format(endpoint::kPackage, Platform(), packageID, key),
                    "failed to get package: %w",
                    "package failed with status code %d: %s"));
  // Pre-signed links carry their credentials in the query string, which
  // must not reach the log.
  Log(kInfo, "Download URL: %s\n", platform::RedactUrl(source));

  // Closed and deleted on every way out, after the extraction folder's
  // removal set up below.
  TempArchive archive;
  RETURN_IF_ERROR(
      FetchArchive(source, kPackageArchivePrefix, "package", archive));

  Log(kInfo, "Verifying package...");
  RETURN_IF_ERROR(VerifyArchive(archive.file(), expectedHash));
  Log(kInfo, "Hash verified successfully");
  Log(kInfo, "Extracting zip to temp directory...");

  // Removed on every way out by its owner, this function until it returns.
  Result<std::string> temp = TempFilesDir();
  Result<ExtractionFolder> folder =
      temp ? ExtractionFolder::Create(*temp) : Fail(temp.error());
  if (!folder)
    return Fail(Errorf("failed to create temp directory: %w", folder.error()));

  if (Status s = archive.file().SeekStart(); !s)
    return Fail(Errorf("failed to seek temp file: %w", s.error()));
  {
    // The archive is read through the handle that was hashed, so the bytes
    // unpacked are the bytes verified.
    FileZipSource zip_source(archive.file());
    Result<ZipReader> reader = ZipReader::Open(zip_source);
    if (!reader)
      return Fail(Errorf("failed to open zip file: %w", reader.error()));
    Log(kInfo, "Extracting files...");
    RETURN_IF_ERROR(ExtractToFolder(*reader, folder->path()));
  }  // the reader is done with the archive here
  Log(kInfo, "Package extracted to: %s\n", folder->path());
  return std::move(*folder);
}

}  // namespace stelvik
