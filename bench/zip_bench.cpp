// SHA-512 and extraction of a 100 MB archive of 1,000 deflated files,
// against sha512sum and unzip on the same file, as ratios of times (ours /
// theirs; below 1 is faster). The archive is built once into the work
// folder (argument 1, default /tmp/stelvik-zip-bench). Ours and the peer
// tool run in alternating rounds (argument 2, default 7), with the archive
// in the page cache for both sides; each figure is the median.
//
// The agent hashes a download with the system's provider on Windows, read
// in 1 MiB pieces; natively the portable SHA-512 stands in for it, read the
// same way. Extraction reads the archive through the agent's own reader,
// which asks for 64 KiB pieces.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/sha512.h"
#include "tools/extract.h"
#include "tools/zip.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using stelvik::Result;
using stelvik::Status;

constexpr int kFiles = 1000;
constexpr size_t kFileSize = 130 * 1000;  // deflates to about 100 KB
// The piece the agent reads a download in to hash it.
constexpr size_t kHashPiece = 1 << 20;

// Bytes from a 64-symbol alphabet: about six bits each, so deflate keeps
// roughly three quarters of them, as with already packed payloads.
std::string FileContent(int index) {
  std::string s(kFileSize, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(index + 1);
  for (char& c : s) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>('0' + (x >> 58));
  }
  return s;
}

std::string BuildArchive(const fs::path& path) {
  if (fs::exists(path))
    return path.string();
  stelvik::testing_zip::Writer w;
  for (int i = 0; i < kFiles; ++i) {
    w.Add({.name = "pkg/dir" + std::to_string(i % 20) + "/file" +
                   std::to_string(i) + ".bin",
           .data = FileContent(i)});
  }
  const std::string bytes = w.Finish().Flat();
  const fs::path temp = path.string() + ".part";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr ||
      std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0) {
    std::perror("write archive");
    std::exit(1);
  }
  fs::rename(temp, path);
  return path.string();
}

class FileSource final : public stelvik::ZipSource {
 public:
  explicit FileSource(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY)) {}
  ~FileSource() override {
    if (fd_ >= 0)
      close(fd_);
  }
  Result<uint64_t> Size() override {
    const off_t end = lseek(fd_, 0, SEEK_END);
    if (end < 0)
      return stelvik::Fail("lseek failed");
    return static_cast<uint64_t>(end);
  }
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    const ssize_t n =
        pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0)
      return stelvik::Fail("pread failed");
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// Writes real files; the extraction's "\" separators become "/".
class DiskTarget final : public stelvik::ExtractTarget {
 public:
  Status CreateDirs(const std::string& path, uint32_t) override {
    std::error_code ec;
    fs::create_directories(Posix(path), ec);
    if (ec)
      return stelvik::Fail(ec.message());
    return {};
  }
  Result<std::unique_ptr<stelvik::ExtractFile>> OpenFileForWriting(
      const std::string& path,
      uint32_t) override {
    FILE* f = std::fopen(Posix(path).c_str(), "wb");
    if (f == nullptr)
      return stelvik::Fail("fopen failed");
    return std::make_unique<File>(f);
  }

 private:
  static std::string Posix(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }
  class File final : public stelvik::ExtractFile {
   public:
    explicit File(FILE* f) : f_(f) {}
    ~File() override {
      if (f_ != nullptr)
        std::fclose(f_);
    }
    Status Write(std::span<const uint8_t> b) override {
      if (std::fwrite(b.data(), 1, b.size(), f_) != b.size())
        return stelvik::Fail("fwrite failed");
      return {};
    }
    Status Close() override {
      const int r = std::fclose(f_);
      f_ = nullptr;
      if (r != 0)
        return stelvik::Fail("fclose failed");
      return {};
    }

   private:
    FILE* f_;
  };
};

double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  return took.count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians of ours and theirs over alternating rounds: ours, theirs, ours...
std::pair<double, double> Alternate(int rounds,
                                    const std::function<void()>& before,
                                    const std::function<void()>& ours,
                                    const std::function<void()>& theirs) {
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    before();
    a.push_back(Seconds(ours));
    before();
    b.push_back(Seconds(theirs));
  }
  return {Median(a), Median(b)};
}

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void Report(const char* what,
            double ours,
            double theirs,
            const char* tool,
            double megabytes) {
  std::printf(
      "%-26s ours %7.3f s (%6.1f MB/s)  %-9s %7.3f s (%6.1f MB/s)  "
      "ratio %.2f\n",
      what, ours, megabytes / ours, tool, theirs, megabytes / theirs,
      ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? argv[1] : "/tmp/stelvik-zip-bench";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  fs::create_directories(work);
  const std::string archive = BuildArchive(work / "archive.zip");
  const double archive_mb = static_cast<double>(fs::file_size(archive)) / 1e6;
  const double content_mb = static_cast<double>(kFiles) * kFileSize / 1e6;
  std::printf(
      "archive: %s, %.1f MB, %d files, %.1f MB unpacked; %d alternating "
      "rounds, medians\n",
      archive.c_str(), archive_mb, kFiles, content_mb, rounds);

  std::string digest;
  const auto [ours_hash, their_hash] = Alternate(
      rounds, [] {},
      [&] {
        stelvik::crypto::Sha512 h;
        std::vector<uint8_t> buffer(kHashPiece);
        FILE* f = std::fopen(archive.c_str(), "rb");
        size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0)
          h.Update(std::span(buffer.data(), n));
        std::fclose(f);
        const auto d = h.Final();
        digest.assign(reinterpret_cast<const char*>(d.data()), d.size());
      },
      [&] { Shell("sha512sum '" + archive + "' >/dev/null"); });
  Report("SHA-512 of the archive", ours_hash, their_hash, "sha512sum",
         archive_mb);

  const fs::path out = work / "out";
  auto clean = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  };
  const auto [ours_unpack, their_unpack] = Alternate(
      rounds, clean,
      [&] {
        FileSource source(archive);
        Result<stelvik::ZipReader> reader = stelvik::ZipReader::Open(source);
        DiskTarget target;
        Status s = reader
                       ? stelvik::ExtractArchive(*reader, out.string(), target)
                       : Status(stelvik::Fail(reader.error()));
        if (!s) {
          std::fprintf(stderr, "extraction failed: %s\n",
                       s.error().Text().c_str());
          std::exit(1);
        }
      },
      [&] {
        Shell("unzip -q -o '" + archive + "' -d '" + out.string() + "'");
      });
  Report("extraction (1,000 files)", ours_unpack, their_unpack, "unzip",
         content_mb);
  fs::remove_all(out);
  return 0;
}
