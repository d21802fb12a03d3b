// SwapInCopy on the machine's own files, through the platform layer.
#include "platform/files/fs.h"
#include "platform/files/replace.h"
#include "update/file_swap.h"

namespace stelvik {
namespace {

// Each operation hands straight to one platform call and keeps no state, so SwapInCopy gets the
// platform's error exactly as the platform returned it.
class DiskFiles final : public FileLayer {
 public:
  Result<std::string> ReadAll(const std::string& path) override {
    return platform::ReadWholeFile(path);
  }
  Result<std::string> WriteBeside(const std::string& path,
                                  std::string_view bytes) override {
    return platform::WriteFileBeside(path, bytes);
  }
  Status MoveOver(const std::string& from, const std::string& to) override {
    return platform::MoveReplacing(from, to);
  }
  Status MoveAside(const std::string& from, const std::string& to) override {
    // The no-replace move matches MoveAside's rule that `to` must not exist; SwapInCopy removes
    // any earlier ".old" file before calling it.
    return platform::MoveNoReplace(from, to);
  }
  Status Remove(const std::string& path) override {
    return platform::RemoveFile(path);
  }
};

}  // namespace

Status SwapInCopyOnDisk(const std::string& source, const std::string& target) {
  DiskFiles files;
  return SwapInCopy(files, source, target);
}

}  // namespace stelvik
