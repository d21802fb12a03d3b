// Builds ZIP archives for tests, faults included: wrong CRC-32 or size,
// any method and flags, ZIP64 records, and content that is not held in
// memory (runs of zero bytes), so archives past 4 GiB cost nothing.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zip.h"

namespace stelvik::testing_zip {

// Host system codes; Finish puts the chosen one in the high byte of the central header's
// version-made-by field, with 45 in the low byte.
constexpr uint16_t kUnix = 3;
constexpr uint16_t kFat = 0;
constexpr uint16_t kNtfs = 10;

struct TestEntry {
  std::string name{};
  std::string data{};
  uint16_t method = kZipDeflated;
  uint16_t creator = kUnix;
  // The Unix mode, regular file rw-r--r-- in octal, goes in the high 16 bits of the external
  // attributes.
  uint32_t external = 0100644u << 16;
  uint16_t flags = 0;
  // Sizes and offset in a ZIP64 extra field, the 32-bit fields saturated.
  bool zip64 = false;
  // Stored content of this many zero bytes after `data`, not held in
  // memory (only with method stored).
  uint64_t zero_bytes = 0;
  // Only the CRC-32 header fields change; `data` and the zero run are still written as they are.
  std::optional<uint32_t> crc{};   // written in place of the real CRC-32
  std::optional<uint64_t> size{};  // written in place of the real size
  // Written as the compressed data in place of the real one.
  std::optional<std::string> raw{};
};

struct Options {
  bool zip64_end = false;  // ZIP64 end record and locator
  std::string comment{};
};

// An archive as pieces at offsets; bytes between pieces are zeros.
struct Image {
  // Keyed by start offset. Writer appends headers and content back to back and leaves each zero
  // run as a gap between keys.
  std::map<uint64_t, std::string> pieces;
  uint64_t size = 0;

  // The whole archive, when it is small enough to hold.
  std::string Flat() const {
    // The cap is 1 GiB (1 << 30); larger images are read through ImageSource.
    if (size > (uint64_t{1} << 30))
      throw std::length_error("archive too large to hold");
    std::string out(static_cast<size_t>(size), '\0');
    for (const auto& [at, bytes] : pieces)
      out.replace(static_cast<size_t>(at), bytes.size(), bytes);
    return out;
  }
};

// Reads an Image, producing the zero runs on the fly.
class ImageSource final : public ZipSource {
 public:
  explicit ImageSource(const Image& image) : image_(image) {}
  Result<uint64_t> Size() override { return image_.size; }
  // Zero-fills the output, then copies in each piece that overlaps it. Example: with size 1100 and
  // pieces at 0 (30 bytes) and 1030 (70 bytes), a 2000-byte read at offset 10 returns 1090 bytes.
  // Bytes 10..30 land at out[0..20], zeros follow, and 1030..1100 land at out[1020..1090].
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= image_.size)
      return 0;
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>(out.size(), image_.size - offset));
    std::memset(out.data(), 0, n);
    // upper_bound then one step back finds the last piece that starts at or before `offset`, since
    // it may reach into the range.
    auto it = image_.pieces.upper_bound(offset);
    if (it != image_.pieces.begin())
      --it;
    for (; it != image_.pieces.end() && it->first < offset + n; ++it) {
      const uint64_t begin = std::max(it->first, offset);
      const uint64_t end =
          std::min<uint64_t>(it->first + it->second.size(), offset + n);
      if (begin < end) {
        std::memcpy(out.data() + (begin - offset),
                    it->second.data() + (begin - it->first), end - begin);
      }
    }
    return n;
  }

 private:
  // Held by reference, so the Image must outlive this source.
  const Image& image_;
};

inline std::string Deflate(std::string_view data) {
  z_stream z{};
  // Negative window bits give raw deflate with no zlib header or trailer, which is what ZIP
  // stores.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound plus slack lets a single Z_FINISH call finish the stream.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (ret != Z_STREAM_END)
    throw std::runtime_error("deflate");
  return out;
}

inline uint32_t Crc(std::string_view data, uint64_t zero_bytes = 0) {
  uLong crc = crc32(0, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uInt>(data.size()));
  // A 1 MiB buffer of zeros, fed repeatedly, yields the CRC of a zero run of any length without
  // allocating it.
  static const std::vector<Bytef> zeros(1 << 20, 0);
  while (zero_bytes > 0) {
    const uInt n =
        static_cast<uInt>(std::min<uint64_t>(zero_bytes, zeros.size()));
    crc = crc32(crc, zeros.data(), n);
    zero_bytes -= n;
  }
  return static_cast<uint32_t>(crc);
}

class Writer {
 public:
  void Add(const TestEntry& e) {
    Record r;
    r.entry = e;
    const std::string content =
        e.raw ? *e.raw : (e.method == kZipDeflated ? Deflate(e.data) : e.data);
    r.crc = e.crc.value_or(Crc(e.data, e.zero_bytes));
    // The zero run counts as compressed bytes too, because it is stored content after `content`.
    r.compressed = content.size() + e.zero_bytes;
    r.uncompressed = e.size.value_or(e.data.size() + e.zero_bytes);
    r.offset = offset_;
    // 0xFFFFFFFF itself forces ZIP64, since that value in a 32-bit field means the size is in the
    // extra field.
    r.zip64 = e.zip64 || r.compressed >= 0xFFFFFFFF ||
              r.uncompressed >= 0xFFFFFFFF || r.offset >= 0xFFFFFFFF;

    std::string h;
    Put32(h, 0x04034b50);
    Put16(h, r.zip64 ? 45 : 20);
    Put16(h, e.flags);
    Put16(h, e.method);
    Put32(h, 0);  // time and date
    Put32(h, r.crc);
    Put32(h, r.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(r.compressed));
    Put32(h, r.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(r.uncompressed));
    Put16(h, static_cast<uint16_t>(e.name.size()));
    // 20 = 4-byte extra header plus two 8-byte sizes; the local ZIP64 field carries no offset.
    Put16(h, r.zip64 ? 20 : 0);
    h += e.name;
    if (r.zip64) {
      Put16(h, 0x0001);
      Put16(h, 16);
      Put64(h, r.uncompressed);
      Put64(h, r.compressed);
    }
    // Example: name "a", stored data "xy", zero_bytes 10 at offset 0. The header is 31 bytes, so
    // Append moves offset_ to 33 and the zero run moves it to 43.
    Append(h + content);
    offset_ += e.zero_bytes;
    records_.push_back(std::move(r));
  }

  Image Finish(const Options& options = {}) {
    // The central directory starts right after the last entry's zero run.
    const uint64_t dir_offset = offset_;
    for (const Record& r : records_) {
      const TestEntry& e = r.entry;
      std::string extra;
      if (r.zip64) {
        Put16(extra, 0x0001);
        // 24 = uncompressed size, compressed size and local header offset, 8 bytes each.
        Put16(extra, 24);
        Put64(extra, r.uncompressed);
        Put64(extra, r.compressed);
        Put64(extra, r.offset);
      }
      std::string h;
      Put32(h, 0x02014b50);
      Put16(h, static_cast<uint16_t>(e.creator << 8 | 45));
      Put16(h, r.zip64 ? 45 : 20);
      Put16(h, e.flags);
      Put16(h, e.method);
      Put32(h, 0);
      Put32(h, r.crc);
      Put32(h, r.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(r.compressed));
      Put32(h, r.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(r.uncompressed));
      Put16(h, static_cast<uint16_t>(e.name.size()));
      Put16(h, static_cast<uint16_t>(extra.size()));
      Put16(h, 0);  // comment
      Put16(h, 0);  // disk
      Put16(h, 0);  // internal attributes
      Put32(h, e.external);
      Put32(h, r.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(r.offset));
      Append(h + e.name + extra);
    }
    const uint64_t dir_size = offset_ - dir_offset;
    // The record count and directory size do not trigger ZIP64 here; only the option or the
    // directory's offset does.
    const bool zip64 = options.zip64_end || dir_offset >= 0xFFFFFFFF;
    std::string end;
    if (zip64) {
      // The locator that follows points back to this record's offset.
      const uint64_t record = offset_;
      Put32(end, 0x06064b50);
      // 44 is the record's length after this size field: 56 bytes in all, less the signature and
      // the 8-byte size.
      Put64(end, 44);
      Put16(end, 45);
      Put16(end, 45);
      Put32(end, 0);
      Put32(end, 0);
      Put64(end, records_.size());
      Put64(end, records_.size());
      Put64(end, dir_size);
      Put64(end, dir_offset);
      Put32(end, 0x07064b50);
      Put32(end, 0);
      Put64(end, record);
      // The locator's total number of disks.
      Put32(end, 1);
    }
    Put32(end, 0x06054b50);
    Put32(end, 0);  // disks
    // With ZIP64, 0xFFFF and 0xFFFFFFFF here send readers to the ZIP64 end record.
    Put16(end, zip64 ? 0xFFFF : static_cast<uint16_t>(records_.size()));
    Put16(end, zip64 ? 0xFFFF : static_cast<uint16_t>(records_.size()));
    Put32(end, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(dir_size));
    Put32(end, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(dir_offset));
    Put16(end, static_cast<uint16_t>(options.comment.size()));
    end += options.comment;
    Append(end);
    // The last piece ends the archive, so offset_ is its full size.
    image_.size = offset_;
    return image_;
  }

 private:
  struct Record {
    TestEntry entry;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t offset = 0;
    bool zip64 = false;
  };

  // Every ZIP field is little-endian; Put32 and Put64 build on this.
  static void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  static void Put32(std::string& s, uint32_t v) {
    Put16(s, static_cast<uint16_t>(v));
    Put16(s, static_cast<uint16_t>(v >> 16));
  }
  static void Put64(std::string& s, uint64_t v) {
    Put32(s, static_cast<uint32_t>(v));
    Put32(s, static_cast<uint32_t>(v >> 32));
  }
  void Append(const std::string& bytes) {
    // Each piece sits at the current end of the archive and is never overwritten, because offset_
    // only grows.
    image_.pieces[offset_] = bytes;
    offset_ += bytes.size();
  }

  std::vector<Record> records_;
  uint64_t offset_ = 0;
  Image image_;
};

// A small archive of `entries`, held whole.
inline std::string BuildZip(const std::vector<TestEntry>& entries,
                            const Options& options = {}) {
  // Flat limits this to archives of at most 1 GiB.
  Writer w;
  for (const TestEntry& e : entries)
    w.Add(e);
  return w.Finish(options).Flat();
}

}  // namespace stelvik::testing_zip
