// Reading ZIP archives: the central directory (ZIP64 included) and the
// content of stored and deflated entries, streamed in pieces and checked
// against each entry's CRC-32 and size when its end is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stelvik {

// Random access to the bytes of an archive: a file in the agent, memory in
// tests.
class ZipSource {
 public:
  virtual ~ZipSource() = default;

  // The archive's length in bytes.
  virtual Result<uint64_t> Size() = 0;

  // Reads up to out.size() bytes at `offset`; fewer only at the end of the
  // archive (0 at or past it).
  virtual Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) = 0;
};

// An archive held in memory, which must outlive the source.
class MemoryZipSource final : public ZipSource {
 public:
  explicit MemoryZipSource(std::string_view bytes) : bytes_(bytes) {}
  Result<uint64_t> Size() override { return bytes_.size(); }
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) override;

 private:
  std::string_view bytes_;
};

inline constexpr uint16_t kZipStored = 0;
inline constexpr uint16_t kZipDeflated = 8;

// One entry of the central directory.
struct ZipEntry {
  std::string name;      // as stored: a relative path with "/" between parts
  uint16_t creator = 0;  // the system that made it (high byte of "made by")
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint32_t external_attributes = 0;
  // From the external attributes by creator (see ZipEntryMode), and a name
  // ending in "/" always makes a folder.
  bool is_dir = false;
  uint32_t perm = 0;  // permission bits, 0777 at most

  bool encrypted() const { return (flags & 1) != 0; }
};

// Folder flag and permission bits of an entry: the Unix mode in the high
// 16 bits of the external attributes when `creator` is Unix (3) or macOS
// (19); the MS-DOS attributes in the low byte for FAT (0), NTFS (10) and
// VFAT (14) (folder 0777, file 0666, read-only removes the write bits);
// no permission bits for any other creator.
void ZipEntryMode(uint16_t creator,
                  uint32_t external_attributes,
                  bool* is_dir,
                  uint32_t* perm);

class ZipEntryReader;

// The directory of an archive, read once when it is opened. The source
// must outlive the reader and every entry reader it hands out.
class ZipReader {
 public:
  // Reads the end record (ZIP64 too) and the central directory. Fails on
  // anything that is not a complete, well-formed directory.
  static Result<ZipReader> Open(ZipSource& source);

  // In the order of the central directory.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Opens an entry's content: checks its local header and that its data
  // lies inside the archive. Encrypted entries and methods other than
  // stored and deflated are refused.
  Result<ZipEntryReader> OpenEntry(const ZipEntry& entry) const;

 private:
  ZipReader(ZipSource& source, uint64_t size) : source_(&source), size_(size) {}

  ZipSource* source_;
  uint64_t size_;
  std::vector<ZipEntry> entries_;
};

// The content of one entry, read in pieces.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills `out` with the next content bytes and returns how many; 0 once
  // the whole content was read and its size and CRC-32 match the entry's.
  // A mismatch, damaged deflate data or a read failure is an error.
  Result<size_t> Read(std::span<uint8_t> out);

 private:
  friend class ZipReader;
  struct State;
  explicit ZipEntryReader(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace stelvik
