// Reading and unpacking any bytes as a ZIP archive never crashes, and no
// path that extraction writes to leaves the target folder or is a name that
// Windows would take for something else than a plain file there. The
// extraction goes to memory; the input is also tried as one entry name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/extract.h"
#include "tools/zip.h"

namespace {

using stelvik::ExtractFile;
using stelvik::ExtractTarget;
using stelvik::Result;
using stelvik::Status;

constexpr std::string_view kFolder = "C:\\Temp\\hs-package-extract-1";
// Overlapping entries can inflate the same data many times over; past this
// the run is cut short, which is no finding.
constexpr uint64_t kMaxBytes = 64 << 20;

void Check(bool ok, const char* what, std::string_view path = {}) {
  if (!ok) {
    std::fprintf(stderr, "zip_fuzz: %s: %.*s\n", what,
                 static_cast<int>(path.size()), path.data());
    std::abort();
  }
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A plain name inside the folder, checked independently of the code under
// test: no empty, dot or dot-dot parts, no separators but "\", no ":" or
// control characters, no trailing dot or space, no DOS device name.
void CheckPart(std::string_view part, std::string_view path) {
  Check(!part.empty() && part != "." && part != "..", "bad part", path);
  for (unsigned char c : part) {
    Check(c >= 0x20 && c != ':' && c != '/', "bad character", path);
  }
  Check(part.back() != '.' && part.back() != ' ', "bad ending", path);
  std::string base(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ')
    base.pop_back();
  for (char& c : base)
    c = Upper(c);
  Check(base != "CON" && base != "PRN" && base != "AUX" && base != "NUL",
        "device name", path);
  const bool port = base.size() == 4 &&
                    (base.starts_with("COM") || base.starts_with("LPT")) &&
                    base[3] >= '0' && base[3] <= '9';
  Check(!port, "port name", path);
}

void CheckInside(std::string_view path) {
  Check(path.size() > kFolder.size() + 1 && path.starts_with(kFolder) &&
            path[kFolder.size()] == '\\',
        "outside the folder", path);
  std::string_view rest = path.substr(kFolder.size() + 1);
  for (size_t start = 0;;) {
    const size_t end = rest.find('\\', start);
    CheckPart(rest.substr(start, end - start), path);
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
}

class CheckingTarget final : public ExtractTarget {
 public:
  Status CreateDirs(const std::string& path, uint32_t perm) override {
    // The folder itself is a parent of top-level files.
    if (path != kFolder)
      CheckInside(path);
    Check(perm <= 0777, "mode out of range", path);
    return {};
  }

  Result<std::unique_ptr<ExtractFile>> OpenFileForWriting(
      const std::string& path,
      uint32_t perm) override {
    CheckInside(path);
    Check(perm <= 0777, "mode out of range", path);
    return std::make_unique<CountingFile>(&bytes_);
  }

 private:
  class CountingFile final : public ExtractFile {
   public:
    explicit CountingFile(uint64_t* total) : total_(total) {}
    ~CountingFile() override { Check(closed_, "file not closed"); }
    Status Write(std::span<const uint8_t> bytes) override {
      Check(!closed_, "write after close");
      *total_ += bytes.size();
      if (*total_ > kMaxBytes)
        return stelvik::Fail("enough");
      return {};
    }
    Status Close() override {
      closed_ = true;
      return {};
    }

   private:
    uint64_t* total_;
    bool closed_ = false;
  };

  uint64_t bytes_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The input as an entry name: whatever is accepted is a plain path.
  if (Result<std::vector<std::string>> parts = stelvik::EntryPathParts(bytes)) {
    Check(!parts->empty(), "accepted an empty path");
    std::string path(kFolder);
    for (const std::string& p : *parts)
      path += "\\" + p;
    CheckInside(path);
  }

  stelvik::MemoryZipSource source(bytes);
  Result<stelvik::ZipReader> reader = stelvik::ZipReader::Open(source);
  if (!reader)
    return 0;
  CheckingTarget target;
  (void)stelvik::ExtractArchive(*reader, kFolder, target);

  // Every entry's content, also of those that extraction refused or never
  // reached, read to its end or its first error.
  uint64_t total = 0;
  std::vector<uint8_t> buffer(4096);
  for (const stelvik::ZipEntry& entry : reader->entries()) {
    Check(entry.perm <= 0777, "mode out of range", entry.name);
    Result<stelvik::ZipEntryReader> content = reader->OpenEntry(entry);
    if (!content)
      continue;
    uint64_t produced = 0;
    for (;;) {
      Result<size_t> n = content->Read(buffer);
      if (!n)
        break;
      Check(*n <= buffer.size(), "read past the buffer", entry.name);
      if (*n == 0) {
        Check(produced == entry.uncompressed_size, "size not checked",
              entry.name);
        break;
      }
      produced += *n;
      total += *n;
      if (total > kMaxBytes)
        return 0;
    }
  }
  return 0;
}
