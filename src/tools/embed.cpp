#include "tools/embed.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/path.h"
#include "platform/files/fs.h"
#include "platform/files/replace.h"
#include "platform/processes/process.h"
#include "platform/system/resource.h"
#include "runtime/layout.h"

namespace stelvik {
namespace {

// A resource read in place from the executable image.
class ImageFile : public EmbeddedFile {
 public:
  explicit ImageFile(std::string_view bytes)
      : rest_(bytes), size_(bytes.size()) {}
  Result<uint64_t> Size() override { return size_; }
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, rest_.size());
    std::memcpy(buf, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  uint64_t size_;
};

class ImageFS : public EmbeddedFS {
 public:
  Result<std::unique_ptr<EmbeddedFile>> Open(
      std::string_view path) const override {
    ASSIGN_OR_RETURN(std::string_view bytes, platform::FindEmbeddedFile(path));
    return std::make_unique<ImageFile>(bytes);
  }
};

// The comparison reads both sides in pieces of this size.
constexpr size_t kCompareChunk = 4096;

// The reuse test: true when `file` gives exactly the bytes of `res`. Each
// round reads one piece from each side; the two match only when every
// round gives equal counts and bytes, and both sides reach their end in
// the same round. Any read error means no match.
bool SameContent(EmbeddedFile& res, platform::File& file) {
  char a[kCompareChunk];
  uint8_t b[kCompareChunk];
  for (;;) {
    Result<size_t> n1 = res.Read(a, sizeof a);
    Result<size_t> n2 = file.Read(b);
    const size_t c1 = n1.value_or(0);
    const size_t c2 = n2.value_or(0);
    if (c1 != c2 || std::memcmp(a, b, c1) != 0)
      return false;
    if (!n1 || !n2)
      return false;
    if (c1 == 0)
      return true;  // both at their end
  }
}

// The resource path's part after its last "/".
std::string_view ResourceBaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Copies the resource into a new file beside `target` and moves it into
// place; on failure the new file is deleted and `target` is as it was.
Status WriteTool(EmbeddedFile& res, const std::string& target) {
  ASSIGN_OR_RETURN(platform::ReplacementFile out,
                   platform::ReplacementFile::Create(target));
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, res.Read(buf.data(), buf.size()));
    if (n == 0)
      break;
    RETURN_IF_ERROR(out.Write(std::string_view(buf.data(), n)));
  }
  RETURN_IF_ERROR(out.SetMode(0755));
  // A tool lost in a crash is found different by the next reuse test and
  // written again, so it need not reach the disk before its name does.
  return out.Commit(/*flush=*/false);
}

}  // namespace

const EmbeddedFS& ResourceFS() {
  static const ImageFS fs;
  return fs;
}

std::string ResolveEmbeddedPath(std::string_view name) {
  return "embed/windows/" + std::string(name) + ".exe";
}

Result<std::string> EmbeddedBinaryManager::ExtractOnce(
    std::string_view embeddedPath) {
  std::lock_guard lock(mu);
  if (!tmpPath)
    tmpPath.emplace();
  if (auto it = tmpPath->find(embeddedPath); it != tmpPath->end())
    return it->second;

  ASSIGN_OR_RETURN(std::string dir, ToolDir());
  RETURN_IF_ERROR(
      platform::CreateDirs(dir));  // mode 0700 has no effect on Windows
  std::string target = JoinPath(dir, ResourceBaseName(embeddedPath));

  ASSIGN_OR_RETURN(std::unique_ptr<EmbeddedFile> res, fs_.Open(embeddedPath));
  ASSIGN_OR_RETURN(uint64_t size, res->Size());

  if (Result<platform::File> file = platform::File::OpenForReading(target);
      file) {
    Result<uint64_t> file_size = file->Size();
    if (file_size && *file_size == size) {
      if (SameContent(*res, *file)) {
        // Left as it is, mode included.
        tmpPath->emplace(std::string(embeddedPath), target);
        return target;
      }
      // The copy must start from the first byte.
      ASSIGN_OR_RETURN(res, fs_.Open(embeddedPath));
    }
  }

  RETURN_IF_ERROR(WriteTool(*res, target));
  tmpPath->emplace(std::string(embeddedPath), target);
  return target;
}

Result<std::string> EmbeddedBinaryManager::Run(
    std::string_view binaryName,
    const std::vector<std::string>& args,
    std::string* standardError,
    std::chrono::milliseconds timeLimit) {
  ASSIGN_OR_RETURN(std::string path,
                   ExtractOnce(ResolveEmbeddedPath(binaryName)));
  // No lock while the child runs: several may run side by side.
  platform::ProcessOptions options(std::move(path), args);
  options.time_limit = timeLimit;
  options.output = standardError ? platform::ChildOutput::kSeparate
                                 : platform::ChildOutput::kCombined;
  return platform::RunProcessChecked(options, standardError);
}

void EmbeddedBinaryManager::Cleanup() {
  std::lock_guard lock(mu);
  if (tmpPath) {
    for (const auto& [resource, path] : *tmpPath)
      (void)platform::RemoveFile(path);
  }
  tmpPath.emplace();
}

}  // namespace stelvik
